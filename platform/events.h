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

// Waits until one of `fds` is readable or `deadline` (none: no deadline) has passed, and puts
// the readable ones into `ready`. An interrupted wait returns with nothing ready.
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
