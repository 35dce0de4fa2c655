/*
 * Makes pipes with pipe2 and reads from descriptors, passing failures out through `error`.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/last_error.h"
#include "platform/pipe.h"

namespace platform {

Pipe MakePipe(bool nonBlockingRead, std::error_code& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = LastError();
        return {};
    }
    // Owned from here on, so the early return below closes both ends.
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    // Only the read end changes; writes still wait while the pipe is full.
    if (nonBlockingRead && ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
        error = LastError();
        return {};
    }
    error.clear();
    return pipe;
}

std::size_t ReadSome(int fd, char* buffer, std::size_t size, std::error_code& error) {
    return MoveSome([&] { return ::read(fd, buffer, size); }, error);
}

}  // namespace platform
