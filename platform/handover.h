// What a program needs to run itself anew in the same process (exec) and hand its state to the
// program that follows: the state in a memory file, descriptors kept across the exec, the new
// program pinned by a descriptor so that what was tried is what runs, and children taken back
// from the descriptors the old program left.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// A memory file (memfd) holding `bytes`, sealed against change, close-on-exec. `name` shows in
// /proc/PID/fd.
UniqueFd MakeMemoryFile(const char* name, std::string_view bytes, std::error_code& error);
// All of what `fd` holds, read from its start whatever its offset.
std::string ReadWholeFile(int fd, std::error_code& error);

// Whether `fd` survives the next exec: `keep` clears its close-on-exec flag, !keep sets it.
std::error_code KeepOnExec(int fd, bool keep);
// Whether `fd` is an open descriptor of this process.
bool IsOpenDescriptor(int fd);
// Whether `fd` is an open pipe (or FIFO).
bool IsPipe(int fd);

// `path` opened to be run later (O_PATH): the file it is now, even if another takes its place.
// The errors are CheckExecutable's for a file that cannot be run.
UniqueFd OpenProgram(const std::string& path, std::error_code& error);

// How a trial run of a program went.
struct TrialRun {
    int ExitCode = -1;  // -1 when a signal ended it, or it did not end within its bound
    int Signal = 0;
    bool TimedOut = false;
    std::string Output;  // what it wrote on standard output and error, at most 64 KiB
};
// Runs `program` (OpenProgram's) with `args` as argv[1..], `input` as its standard input, and
// waits up to `bound` for it to end; one that has not is killed. Its output is collected. The
// caller's thread waits meanwhile: for a check that must come before an exec.
TrialRun RunAndWait(int program, const std::string& name, const std::vector<std::string>& args,
                    int input, std::chrono::milliseconds bound, std::error_code& error);

// Runs `program` (OpenProgram's) in place of this one with `args` as argv[1..] and `environment`
// ("NAME=value") in place of the entries of the same names. Returns only when it could not; the
// descriptor stays open in the new program, under the same number.
std::error_code ReplaceProcessWith(int program, const std::string& name,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::string>& environment);

// The value of environment entry `name`, which is removed; nothing when there is none.
std::optional<std::string> TakeVariable(const char* name);

// The process a pidfd refers to: its number, or -1 when it has ended and been reaped. Error
// when `fd` is no pidfd.
int PidOfHandle(int fd, std::error_code& error);
// A new pidfd for `pid`, which must be a child of this process that nobody has reaped (so that
// its number names it still): invalid_argument when it is not one.
UniqueFd OpenChildHandle(int pid, std::error_code& error);

}  // namespace platform
