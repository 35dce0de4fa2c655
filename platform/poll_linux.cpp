/*
 * Turns the entries into a pollfd array in the same order, waits once, and copies the results back
 * by index.
 */
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/last_error.h"
#include "platform/poll.h"

namespace platform {

std::error_code Poll(std::vector<PollEntry>& entries,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::vector<pollfd> polled;
    polled.reserve(entries.size());
    for (auto& entry : entries) {
        // Cleared first, so a failed or interrupted wait leaves no stale marks.
        entry.Ready = entry.Ended = false;
        polled.push_back({entry.Fd, static_cast<short>(entry.ForWriting ? POLLOUT : POLLIN), 0});
    }
    int timeout = -1;
    if (deadline) {
        // Rounded up: 0.4 ms left waits 1 ms, where 0 would return before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        // A passed deadline becomes 0, a check without waiting; a negative timeout would wait
        // forever.
        timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    const int got = ::poll(polled.data(), polled.size(), timeout);
    if (got < 0) return errno == EINTR ? std::error_code() : LastError();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].Ready = polled[i].revents != 0;
        entries[i].Ended = (polled[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return {};
}

}  // namespace platform
