// What every manager program does before anything else, with a window or without.
#pragma once

#include <string>
#include <vector>

struct ManagerStart {
    std::string WorkerFolder;           // the folder of the program, where its workers are
    std::string Error;                  // why it cannot go on; empty when it can
    std::vector<std::string> Warnings;  // what went wrong but does not stop it
};

// Puts the process in the state the manager relies on, whatever its starter left: standard
// descriptors open (a closed one would be handed to the board), the signals it uses at their
// defaults and none held, and the soft limit on open files raised to the hard one, since 200
// workers with consoles need more than a default soft limit allows. Then finds the folder the
// workers live in: the program's own, wherever it is started from.
// `takingOver`: the program was run anew by the manager's own (Reexec.h), whose signals are the
// ones it relies on: kept as they are, so that a request to end that came meanwhile waits for
// the loop instead of ending the process, and the workers with it.
ManagerStart PrepareManager(bool takingOver = false);

// The windowless manager's program, beside the window's in `folder`.
constexpr const char* WindowlessManager = "corvaned";
// Runs the windowless manager from `folder` with `args` in place of this program; returns why
// it could not.
std::string RunWindowless(const std::string& folder, const std::vector<std::string>& args);
