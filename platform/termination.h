// How a worker hears that it is asked to end (SIGTERM): only while it waits or while its
// output is stuck, never half-way through posting its status.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <system_error>

namespace platform {

// From now on a termination request waits until TerminationRequestedWithin takes it.
void HoldTerminationRequests();

// Waits `period` and tells whether a termination request came in meanwhile; returns at once
// for one that was already waiting.
bool TerminationRequestedWithin(std::chrono::milliseconds period);

// What a termination request does while WriteWithin waits for its reader.
enum class WhileWriting {
    EndAtOnce,   // ends the process with exit code 0 (a worker: nothing to clean up)
    Hold,        // stays held for whoever takes it (a manager that must end its workers first)
    StopAtOnce,  // SIGTERM, SIGINT or SIGHUP end the process with exit code 0 (a program that
                 // holds them with HoldStopRequests, with nothing to clean up)
};

// Writes `size` bytes to `fd`, giving up after `bound` when the reader does not take them (a
// full pipe that nobody reads, a stopped terminal); false then, with the rest dropped. With a
// bound of 0 it writes only what can go at once. The descriptor's own flags are left alone: it
// may be shared with the shell or the manager.
bool WriteWithin(int fd, const char* data, std::size_t size, std::chrono::milliseconds bound,
                 WhileWriting termination = WhileWriting::EndAtOnce);
// The same, telling why it is false: timed_out when the reader did not take it all within
// `bound`, broken_pipe when the output has no reader any more (never raising SIGPIPE), or the
// write's own error (a full disk, say).
bool WriteWithin(int fd, const char* data, std::size_t size, std::chrono::milliseconds bound,
                 WhileWriting termination, std::error_code& error);

}  // namespace platform

namespace platform {

// The same for a program run from a terminal or by a service manager, which is asked to end by
// SIGTERM, SIGINT (Ctrl-C) or SIGHUP (its terminal went away). One that its starter set to be
// ignored (nohup, a background job) stays ignored.
void HoldStopRequests();

// Waits `period` and tells whether one of those requests came in meanwhile; returns at once for
// one that was already waiting.
bool StopRequestedWithin(std::chrono::milliseconds period);

// Keeps the modes of terminal `fd` (borrowed; it stays open while they may be put back) as they
// are now, before a program changes them to draw, for StopEndsAtOnce to put back.
std::error_code SaveTerminalModes(int fd);

// For a program that draws on a terminal whose output may block for good (stopped by flow
// control, say), where nothing but a signal could end it. While one lives, a stop request
// (SIGTERM, SIGINT or SIGHUP) ends the process at once with exit code 0, after putting back the
// modes saved by SaveTerminalModes (tcsetattr is safe in a signal handler). With a bound, the
// process also ends so, with `status`, once the work has taken longer than the bound. When it
// goes, the requests are held again as they were. One at a time.
class StopEndsAtOnce {
public:
    explicit StopEndsAtOnce(std::optional<std::chrono::milliseconds> bound = std::nullopt,
                            int status = 0);
    ~StopEndsAtOnce();
    StopEndsAtOnce(const StopEndsAtOnce&) = delete;
    StopEndsAtOnce& operator=(const StopEndsAtOnce&) = delete;

private:
    bool timed_;
};

}  // namespace platform
