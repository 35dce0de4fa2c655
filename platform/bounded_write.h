// Writing to an output that may never take it (a full pipe that nobody reads, a terminal stopped
// by flow control) without being held up for good, and ending at once on a request to end while
// such a write waits for room or is under way. Each call returns its failure; the descriptors
// passed in are borrowed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <system_error>

namespace platform {

// What a termination request does while WriteWithin waits for its reader.
// From the wait for room to the end of the write: the requests held outside it are let in then.
enum class WhileWriting {
    EndAtOnce,   // SIGTERM ends the process with exit code 0 (a worker: nothing to clean up)
    Hold,        // stays held for whoever takes it (a manager that must end its workers first)
    StopAtOnce,  // SIGTERM, SIGINT or SIGHUP end the process with exit code 0 (a program that
                 // holds them as StopSignals' Stop requests, with nothing to clean up)
};

// Writes `size` bytes to `fd`, giving up after `bound` when the reader does not take them, with
// the rest dropped then. With a bound of 0 it writes only what can go at once. timed_out when the
// reader did not take it all within `bound`, broken_pipe when the output has no reader any more
// (never raising SIGPIPE), or the write's own error (a full disk, say). The descriptor's own
// flags are left alone: it may be shared with the shell or the manager. A signal disposition, mask
// or timer it cannot set or put back is an error too.
std::error_code WriteWithin(int fd, const char* data, std::size_t size,
                            std::chrono::milliseconds bound,
                            WhileWriting termination = WhileWriting::EndAtOnce);

// Keeps the modes of terminal `fd` (borrowed; it stays open while they may be put back) as they
// are now, before a program changes them to draw, for StopEndsAtOnce to put back.
std::error_code SaveTerminalModes(int fd);

// For a program that draws on a terminal whose output may block for good (stopped by flow
// control, say), where nothing but a signal could end it. While one lives, a stop request
// (SIGTERM, SIGINT or SIGHUP) ends the process at once with exit code 0, after putting back the
// modes saved by SaveTerminalModes (tcsetattr is safe in a signal handler). With a bound, the
// process also ends so, with `status`, once the work has taken longer than the bound. When it
// goes, the requests are held again as they were. One at a time. When it cannot set that up,
// `error` says why and nothing is changed; else it is cleared.
class StopEndsAtOnce {
public:
    StopEndsAtOnce(std::optional<std::chrono::milliseconds> bound, int status,
                   std::error_code& error);
    ~StopEndsAtOnce();
    StopEndsAtOnce(const StopEndsAtOnce&) = delete;
    StopEndsAtOnce& operator=(const StopEndsAtOnce&) = delete;

private:
    bool armed_ = false;  // set up, so there is something to put back
    bool timed_ = false;
};

}  // namespace platform
