// Waiting for a program without a window: termination signals as a descriptor, and one wait
// for several descriptors with a deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// From Open() on, SIGTERM, SIGINT and SIGHUP are held and turn this descriptor readable
// instead; SIGPIPE is held too, so that a reader that went away costs only the lines it missed.
class TerminationSignals {
public:
    std::error_code Open();
    int Fd() const noexcept { return fd_.Get(); }
    // Takes a waiting signal; its number, or 0 when none is waiting.
    int Take();

private:
    UniqueFd fd_;
};

// Puts back the signal state the program relies on, whatever its starter left: SIGCHLD and
// SIGTERM to their defaults (an inherited "ignore" makes the kernel reap our children itself, or
// throws termination requests away) and no signal held. SIGINT and SIGHUP keep an inherited
// "ignore" (nohup, a background job), as the starter asked. Call first thing in main.
std::error_code ResetInheritedSignals();

// One descriptor to wait for, and whether it was ready when the wait returned.
struct PollEntry {
    int Fd;
    bool ForWriting = false;  // wait until it can be written to, not read from
    bool Ready = false;       // also set for an error or a hang-up on it
    // Gives nothing more than what may be there now: a terminal that hung up, a pipe or socket
    // whose other end is gone, a closed descriptor. It would be ready again and again, so a
    // caller stops waiting on it.
    bool Ended = false;
};

// Waits until one of `entries` is ready or `deadline` (none: no deadline) has passed, and marks
// the ready ones. An interrupted wait returns with nothing ready.
std::error_code Poll(std::vector<PollEntry>& entries,
                     std::optional<std::chrono::steady_clock::time_point> deadline);

// Poll for readable descriptors alone: puts the readable ones of `fds` into `ready`.
std::error_code WaitReadable(const std::vector<int>& fds,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             std::vector<int>& ready);
// The same, and puts into `ended` those of `ready` that give nothing more than what may be there
// now: a terminal that hung up, a pipe or socket whose writer is gone, a closed descriptor. They
// would be ready at once, again and again, so a caller stops waiting on them.
std::error_code WaitReadable(const std::vector<int>& fds,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             std::vector<int>& ready, std::vector<int>& ended);

// The folder of this program's own file, symbolic links resolved.
std::string ProgramFolder(std::error_code& error);

}  // namespace platform
