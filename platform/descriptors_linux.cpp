/*
 * Works on the process's own descriptor table through fcntl, the RLIMIT_NOFILE limit and the
 * listing in /proc/self/fd. The calls share no state of their own, but EnsureStandardStreams
 * counts on nobody else opening descriptors while it runs, and raising the limit changes what
 * DescriptorsNow reports afterwards.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptors.h"
#include "platform/last_error.h"
#include "platform/unique_fd.h"

namespace platform {

void CloseFd(int fd) noexcept {
    if (fd < 0) return;
    // Kept so that closing during cleanup does not hide the error a caller has yet to read.
    const int saved = errno;
    ::close(fd);  // never retried: on Linux the descriptor is gone even after EINTR
    errno = saved;
}

unsigned EnsureStandardStreams(std::error_code& error) {
    error.clear();
    unsigned wereClosed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) continue;
        if (errno != EBADF) {
            error = LastError();
            return wereClosed;
        }
        // Noted before the open, so a failure still reports it; with 0 and 2 closed the result is
        // 1 | 4 = 5.
        wereClosed |= 1u << fd;
        // open() takes the lowest free number, which is this one: the lower ones are open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) {
            error = LastError();
            return wereClosed;
        }
        if (opened != fd) {
            CloseFd(opened);
            error = std::make_error_code(std::errc::bad_file_descriptor);
            return wereClosed;
        }
    }
    return wereClosed;
}

std::error_code RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return LastError();
    if (limit.rlim_cur == limit.rlim_max) return {};
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return LastError();
    return {};
}

DescriptorRoom DescriptorsNow(std::error_code& error) {
    DescriptorRoom room;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        error = LastError();
        return room;
    }
    // No limit becomes 2^30, a finite number Free() can subtract from.
    room.limit = limit.rlim_cur == RLIM_INFINITY ? 1L << 30 : static_cast<long>(limit.rlim_cur);
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        error = LastError();
        return room;
    }
    // readdir tells its failure only through errno.
    errno = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++room.open;
    // Read before closedir, which may change errno; the end of the listing leaves it 0.
    const int failure = errno;
    ::closedir(dir);
    if (failure != 0) {
        error = LastError(failure);
        return room;
    }
    --room.open;  // the directory's own descriptor
    error.clear();
    return room;
}

}  // namespace platform
