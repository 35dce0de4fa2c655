// The manager running its program anew in its own process (corvanectl reexec, systemctl reload):
// the workers are children of the process, so they run on, and the program that follows takes
// them over from the state handed to it (Handover.h).
//
// Nothing is given up before the new program has shown it can take the state: the file at the
// path is opened once, so that what is tried is what runs; it is run first as a trial with
// CheckOption and the state on its standard input, and only when that trial accepts the state
// is it run in place of this program. A program that is missing, cannot be run, crashes, hangs
// or refuses the state fails the trial, and this program goes on as it was.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/Handover.h"

// The option that asks a manager's program to read a state on its standard input and say only
// whether it takes it: exit status 0 when it does, else why not on standard error.
inline constexpr const char* CheckOption = "--check-handover";

// Runs the program at `path` in place of this one with `args`, handing it `bank`; returns only
// when it did not, saying why (the trial's words among them). `bank`'s descriptors are kept
// open across the exec, and close-on-exec again when it fails.
std::string RunAnew(const std::string& path, const std::vector<std::string>& args,
                    HandedBank& bank);

// For the program that was run anew: the state handed to it, when it was (nothing when it was
// started as any program is). Its descriptor is closed, and the entry that named it removed.
// Throws std::runtime_error saying why when a state was handed but cannot be taken.
std::optional<HandedBank> ReceiveHandover();

// For CheckOption: whether the state on standard input is one this program takes; why not.
std::optional<std::string> CheckHandover();
