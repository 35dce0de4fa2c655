// The error a failed system call left, for the platform's own sources: the one place errno
// becomes a std::error_code.
#pragma once

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace platform {

// `code` (errno by default, read at the call) in the system's category.
inline std::error_code LastError(int code = errno) { return {code, std::system_category()}; }

// Runs `io` (one read, recv or send, giving its count or -1) again while a signal interrupts
// it: the bytes it moved, or 0 with the error, resource_unavailable_try_again where a
// non-blocking descriptor had nothing to move.
template <typename Io>
std::size_t MoveSome(Io io, std::error_code& error) {
    for (;;) {
        const auto n = io();
        if (n >= 0) {
            error.clear();
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        error = errno == EAGAIN ? std::make_error_code(std::errc::resource_unavailable_try_again)
                                : LastError();
        return 0;
    }
}

}  // namespace platform
