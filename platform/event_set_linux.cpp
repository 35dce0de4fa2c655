/*
 * Wraps one epoll descriptor: Make creates it, Add and Remove change its members, and Ready turns
 * the kernel's events back into the callers' tokens. The kernel holds the only list of members.
 */
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

#include "platform/event_set.h"
#include "platform/last_error.h"

namespace platform {

EventSet EventSet::Make(std::error_code& error) {
    EventSet set;
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        error = LastError();
        return set;
    }
    error.clear();
    set.set_.Reset(fd);
    return set;
}

std::error_code EventSet::Add(int fd, std::uint64_t token) {
    epoll_event event{};
    // Level-triggered, without EPOLLET: a member whose input is left unread is reported again by
    // the next Ready.
    event.events = EPOLLIN;
    event.data.u64 = token;
    if (::epoll_ctl(set_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) return LastError();
    return {};
}

std::error_code EventSet::Remove(int fd) {
    if (::epoll_ctl(set_.Get(), EPOLL_CTL_DEL, fd, nullptr) != 0) return LastError();
    return {};
}

std::vector<std::uint64_t> EventSet::Ready(std::size_t most, std::error_code& error) const {
    error.clear();
    std::vector<std::uint64_t> tokens;
    // epoll_wait refuses a count of 0, hence one slot at least; asking for 5000 gets 1024 per
    // call.
    std::vector<epoll_event> events(std::min<std::size_t>(std::max<std::size_t>(most, 1), 1024));
    int got;
    do {
        got = ::epoll_wait(set_.Get(), events.data(), static_cast<int>(events.size()), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        error = LastError();
        return tokens;
    }
    tokens.reserve(static_cast<std::size_t>(got));
    for (int i = 0; i < got; ++i) tokens.push_back(events[static_cast<std::size_t>(i)].data.u64);
    return tokens;
}

}  // namespace platform
