// A set of descriptors the kernel watches for the caller (epoll), so that a loop watching
// hundreds of them pays for the ones that are ready, not for all of them each turn. The set is
// a descriptor itself, readable while one of its members is ready: an event loop watches that
// one, and asks the set which members it was for.
#pragma once

#include <cstdint>
#include <system_error>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

class EventSet {
public:
    // Makes the kernel's set; an empty EventSet and `error` set when it cannot.
    static EventSet Make(std::error_code& error);

    explicit operator bool() const noexcept { return set_.Valid(); }
    // The set's own descriptor: readable while a member is ready.
    int Fd() const noexcept { return set_.Get(); }

    // Watches `fd` (borrowed) for reading, known by `token` when it is ready.
    std::error_code Add(int fd, std::uint64_t token);
    // Stops watching `fd`; before it is closed, so that no other holder of what it refers to
    // keeps it in the set.
    std::error_code Remove(int fd);
    // The tokens of the members that are ready now (an error or a hang-up counts), without
    // waiting; at most `most` of them, the rest stay ready for the next call.
    std::vector<std::uint64_t> Ready(std::size_t most, std::error_code& error) const;

private:
    UniqueFd set_;
};

}  // namespace platform
