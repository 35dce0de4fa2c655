// Waiting for several descriptors at once, with a deadline: the one poller every loop uses.
#pragma once

#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

namespace platform {

// One descriptor (borrowed) to wait for, and what it was when the wait returned.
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

}  // namespace platform
