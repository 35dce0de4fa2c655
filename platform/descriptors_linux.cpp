/*
 * Fills closed standard descriptors with /dev/null, raises the soft descriptor limit, and counts
 * the open descriptors by listing /proc/self/fd. The functions share no state and mostly report a
 * failure as the errno of the call that failed. CloseFd, also defined here, leaves errno as it
 * found it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptors.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {
std::error_code LastError() { return {errno, std::system_category()}; }
}  // namespace

void CloseFd(int fd) noexcept {
    if (fd < 0) return;
    // Kept so that closing something on an error path does not replace the error the caller is
    // about to read.
    const int saved = errno;
    ::close(fd);  // never retried: on Linux the descriptor is gone even after EINTR
    errno = saved;
}

std::error_code EnsureStandardStreams() {
    unsigned wereClosed = 0;
    return EnsureStandardStreams(wereClosed);
}

std::error_code EnsureStandardStreams(unsigned& wereClosed) {
    wereClosed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // With 0 and 2 closed, for example, this ends as 1 | 4 = 5.
        wereClosed |= 1u << fd;
        // open() takes the lowest free number, which is this one: the lower ones are open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) return LastError();
        if (opened != fd) {
            CloseFd(opened);
            return std::make_error_code(std::errc::bad_file_descriptor);
        }
    }
    return {};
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
    // RLIM_INFINITY cast to long would come out as -1 and make Free() negative, so a large number
    // stands for no limit.
    room.limit = limit.rlim_cur == RLIM_INFINITY ? 1L << 30 : static_cast<long>(limit.rlim_cur);
    DIR* dir = ::opendir("/proc/self/fd");
    // On this path the limit is filled in but `open` is still 0, so the error has to be looked at
    // before Free() means anything.
    if (dir == nullptr) {
        error = LastError();
        return room;
    }
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++room.open;
    ::closedir(dir);
    --room.open;  // the directory's own descriptor
    error.clear();
    return room;
}

}  // namespace platform
