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
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    if (nonBlockingRead && ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
        error = LastError();
        return {};
    }
    error.clear();
    return pipe;
}

std::size_t ReadSome(int fd, char* buffer, std::size_t size, std::error_code& error) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) {
            error.clear();
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        error = errno == EWOULDBLOCK
                    ? std::make_error_code(std::errc::resource_unavailable_try_again)
                    : LastError();
        return 0;
    }
}

}  // namespace platform
