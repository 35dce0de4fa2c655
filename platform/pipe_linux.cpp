/*
 * Makes pipes and reads from them, turning errno into error codes and retrying interrupted reads.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/pipe.h"

namespace platform {

std::error_code MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd, bool nonBlockingRead) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {errno, std::system_category()};
    readEnd.Reset(fds[0]);
    writeEnd.Reset(fds[1]);
    // Only the read end changes; the writer still blocks when the pipe is full. On failure both
    // ends are already in the caller's hands, which then close them.
    if (nonBlockingRead && ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0)
        return {errno, std::system_category()};
    return {};
}

std::error_code ReadSome(int fd, char* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    for (;;) {
        // Needs a `size` above 0, since 0 bytes read stands for the end of the output.
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return {};
        }
        if (errno == EWOULDBLOCK)
            return std::make_error_code(std::errc::resource_unavailable_try_again);
        if (errno != EINTR) return {errno, std::system_category()};
    }
}

}  // namespace platform
