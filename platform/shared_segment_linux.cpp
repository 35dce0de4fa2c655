#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/last_error.h"
#include "platform/shared_segment.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

using Problem = SegmentProblem::Kind;

SegmentProblem Found(Problem what, const struct stat& st) {
    SegmentProblem problem;
    problem.What = what;
    problem.AtName = KindOfMode(st.st_mode);
    problem.Owner = st.st_uid;
    problem.Mode = st.st_mode & 07777;
    problem.Links = static_cast<unsigned long>(st.st_nlink);
    problem.Size = static_cast<std::size_t>(st.st_size);
    return problem;
}

SegmentProblem Just(Problem what) {
    SegmentProblem problem;
    problem.What = what;
    return problem;
}

// One attempt at an open-file-description lock; false with errno EAGAIN when another holder
// has a conflicting lock.
bool TryLock(int fd, short type, long long start, long long length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(start);
    lock.l_len = static_cast<off_t>(length);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EACCES) errno = EAGAIN;
        return false;
    }
}

void PauseBriefly(std::chrono::microseconds pause) {
    timespec ts{0, static_cast<long>(pause.count() * 1000)};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Retries TryLock until it succeeds or `bound` has passed. Polling instead of F_OFD_SETLKW
// keeps the wait bounded: a holder stopped in the middle of a write must not hang the caller.
bool LockWithin(int fd, short type, long long start, long long length,
                std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    std::chrono::microseconds pause{20};
    for (;;) {
        if (TryLock(fd, type, start, length)) return true;
        if (errno != EAGAIN || Clock::now() >= deadline) return false;
        PauseBriefly(pause);
        if (pause < std::chrono::milliseconds(2)) pause *= 2;
    }
}

// Why the name could not be opened: what is there and whose it is, where that is why.
SegmentProblem OpenFailure(const std::string& name) {
    struct stat st {};
    if (::lstat(("/dev/shm/" + name).c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return Found(Problem::NotRegular, st);
        if (st.st_uid != ::geteuid()) return Found(Problem::OtherOwner, st);
    }
    return {};
}

// True when some process holds the segment open on `fd`: each holder keeps a shared lock on
// the byte just past its slots, and a maker an exclusive one. Asking takes no lock of our own.
bool Held(int fd, long long lifeStart, std::error_code& error) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(lifeStart);
    probe.l_len = 1;
    while (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
        if (errno != EINTR) {
            error = LastError();
            return false;
        }
    }
    error.clear();
    return probe.l_type != F_UNLCK;
}

// Checks that the object is ours alone: the name space is shared by every user of the machine.
SegmentProblem CheckOwnership(int fd, std::size_t size, std::error_code& error) {
    error.clear();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = LastError();
        return {};
    }
    if (!S_ISREG(st.st_mode)) return Found(Problem::NotRegular, st);
    if (st.st_uid != ::geteuid()) return Found(Problem::OtherOwner, st);
    if (st.st_nlink != 1) return Found(Problem::Links, st);
    if ((st.st_mode & 077) != 0) return Found(Problem::OpenToOthers, st);
    const auto actual = static_cast<std::size_t>(st.st_size);
    if (actual != 0 && actual != size) {
        auto problem = Found(Problem::WrongSize, st);
        // Left over with the wrong size, it would refuse every start until someone removes it.
        // Counted as held when that cannot be known, so that nobody is told to remove it.
        problem.Held = Held(fd, static_cast<long long>(size), error) || error;
        return problem;
    }
    return {};
}

// Moves `fd` off 0, 1 and 2: on a standard descriptor, whatever the program prints would land
// in the board.
std::error_code AboveStandard(UniqueFd& fd) {
    if (fd.Get() > 2) return {};
    UniqueFd high(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3));
    if (!high) return LastError();
    fd = std::move(high);
    return {};
}

// One attempt at a lock of this process (not of its open file description) on `fd`.
bool TryProcessLock(int fd, short type, long long start) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(start);
    lock.l_len = 1;
    for (;;) {
        if (::fcntl(fd, F_SETLK, &lock) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EACCES) errno = EAGAIN;
        return false;
    }
}

// Makes or opens the segment into `result`; see OpenSegment.
std::error_code Open(const std::string& name, std::size_t size, OpenedSegment& result) {
    const auto Fail = [&result](const std::error_code& error, SegmentProblem problem = {}) {
        result.problem = problem;
        return error;
    };
    if (name.empty() || name.find('/') != std::string::npos || name.size() > 250)
        return Fail(std::make_error_code(std::errc::invalid_argument), Just(Problem::BadName));
    if (size == 0 || static_cast<unsigned long long>(size) >= (1ULL << 40)) {
        auto problem = Just(Problem::BadSize);
        problem.Size = size;
        return Fail(std::make_error_code(std::errc::invalid_argument), problem);
    }

    const std::string path = "/" + name;
    // The lifetime lock sits on the byte just past the slots, apart from every slot lock.
    const auto lifeStart = static_cast<long long>(size);
    for (int attempt = 0; attempt < 20; ++attempt) {
        // shm_open sets O_CLOEXEC and O_NOFOLLOW itself.
        UniqueFd fd(::shm_open(path.c_str(), O_RDWR | O_CREAT, 0600));
        if (!fd) {
            const int error = errno;
            return Fail(LastError(error), OpenFailure(name));
        }
        if (auto error = AboveStandard(fd)) return Fail(error);
        std::error_code checking;
        if (auto problem = CheckOwnership(fd.Get(), size, checking);
            problem.What != Problem::None) {
            // Removed by its last holder between our open and our look: made anew under the name.
            if (problem.What == Problem::Links && problem.Links == 0) continue;
            return Fail(checking ? checking : std::make_error_code(std::errc::permission_denied),
                        problem);
        }
        if (checking) return Fail(checking);

        if (TryLock(fd.Get(), F_WRLCK, lifeStart, 1)) {
            // Nobody else holds the segment: whatever it holds is left over, so make it anew.
            while (::ftruncate(fd.Get(), 0) != 0)
                if (errno != EINTR) return Fail(LastError());
            // Allocating now turns a full /dev/shm into an error here, not a SIGBUS later.
            int rc;
            while ((rc = ::posix_fallocate(fd.Get(), 0, static_cast<off_t>(size))) == EINTR) {
            }
            if (rc != 0) {
                // Left empty, as a maker that died here would leave it: the next one sizes it.
                (void)::ftruncate(fd.Get(), 0);
                auto problem = Just(Problem::NoRoom);
                problem.Size = size;
                return Fail(LastError(rc), problem);
            }
            // Open-file-description locks turn exclusive into shared atomically, so no other
            // opener can slip in between and also see itself as the maker.
            if (!TryLock(fd.Get(), F_RDLCK, lifeStart, 1)) return Fail(LastError());
            // Removed by its last holder between our open and our lock: made anew under the name.
            std::error_code error;
            const bool named = NameRefersTo(name, fd.Get(), error);
            if (error) return Fail(error);
            if (!named) continue;
            result.fd = std::move(fd);
            result.created = true;
            return {};
        }
        if (errno != EAGAIN) return Fail(LastError());

        // Someone holds it, or is making it right now: wait until the maker is done.
        if (!LockWithin(fd.Get(), F_RDLCK, lifeStart, 1, std::chrono::seconds(5))) {
            if (errno == EAGAIN)
                return Fail(std::make_error_code(std::errc::timed_out), Just(Problem::Unfinished));
            return Fail(LastError());
        }
        std::error_code error;
        const std::size_t now = SegmentSizeNow(fd.Get(), error);
        if (error) return Fail(error);
        if (now == size) {
            // Its last holder removed the name while we waited: the board is the one the name
            // refers to now, made anew if need be.
            const bool named = NameRefersTo(name, fd.Get(), error);
            if (error) return Fail(error);
            if (!named) continue;
            result.fd = std::move(fd);
            return {};
        }
        // Its maker died half-way; drop our hold and try again, probably as the maker.
    }
    return Fail(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace

OpenedSegment OpenSegment(const std::string& name, std::size_t size, std::error_code& error) {
    OpenedSegment result;
    error = Open(name, size, result);
    return result;
}

bool CloseSegment(const std::string& name, std::size_t size, UniqueFd& fd, std::error_code& error) {
    error.clear();
    if (!fd) return false;
    bool removed = false;
    // The lifetime lock sits on the byte past the slots; exclusive without waiting means that
    // no other holder is left.
    if (TryLock(fd.Get(), F_WRLCK, static_cast<long long>(size), 1)) {
        if (NameRefersTo(name, fd.Get(), error) && !error) {
            if (::shm_unlink(("/" + name).c_str()) == 0) {
                removed = true;
            } else if (errno != ENOENT) {
                error = LastError();
            }
        }
    } else if (errno != EAGAIN) {
        error = LastError();
    }
    fd.Reset();
    return removed;
}

std::error_code ClaimSegment(int fd, std::size_t size) {
    const auto claim = static_cast<long long>(size) + 1;
    if (TryProcessLock(fd, F_WRLCK, claim)) return {};
    if (errno != EAGAIN) return LastError();
    return std::make_error_code(std::errc::resource_unavailable_try_again);
}

std::error_code UnclaimSegment(int fd, std::size_t size) {
    if (TryProcessLock(fd, F_UNLCK, static_cast<long long>(size) + 1)) return {};
    return LastError();
}

int SegmentClaimant(int fd, std::size_t size, std::error_code& error) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(size) + 1;
    probe.l_len = 1;
    while (::fcntl(fd, F_GETLK, &probe) != 0) {
        if (errno != EINTR) {
            error = LastError();
            return 0;
        }
    }
    error.clear();
    return probe.l_type != F_UNLCK ? probe.l_pid : 0;
}

std::size_t SegmentSizeNow(int fd, std::error_code& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = LastError();
        return 0;
    }
    error.clear();
    return static_cast<std::size_t>(st.st_size);
}

std::size_t ReadAt(int fd, char* buffer, std::size_t size, long long offset,
                   std::error_code& error) {
    error.clear();
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, buffer + got, size - got,
                                  static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = LastError();
            break;
        }
        if (n == 0) break;  // the segment ends here
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::error_code WriteAt(int fd, const char* data, std::size_t size, long long offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done,
                                   static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LastError();
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool NameRefersTo(const std::string& name, int fd, std::error_code& error) {
    struct stat named {
    }, open{};
    if (::stat(("/dev/shm/" + name).c_str(), &named) != 0) {
        error = errno == ENOENT ? std::error_code() : LastError();
        return false;
    }
    if (::fstat(fd, &open) != 0) {
        error = LastError();
        return false;
    }
    error.clear();
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

RangeLock::RangeLock(RangeLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), start_(other.start_), length_(other.length_) {}

RangeLock& RangeLock::operator=(RangeLock&& other) noexcept {
    if (this != &other) {
        Unlock();
        fd_ = std::exchange(other.fd_, -1);
        start_ = other.start_;
        length_ = other.length_;
    }
    return *this;
}

RangeLock::~RangeLock() { Unlock(); }

void RangeLock::Unlock() noexcept {
    if (fd_ < 0) return;
    const int saved = errno;
    TryLock(fd_, F_UNLCK, start_, length_);
    fd_ = -1;
    errno = saved;
}

RangeLock RangeLock::Acquire(int fd, long long start, long long length, bool exclusive,
                             std::chrono::milliseconds bound, std::error_code& error) {
    if (!LockWithin(fd, exclusive ? F_WRLCK : F_RDLCK, start, length, bound)) {
        error = errno == EAGAIN ? std::make_error_code(std::errc::timed_out) : LastError();
        return {};
    }
    error.clear();
    RangeLock lock;
    lock.fd_ = fd;
    lock.start_ = start;
    lock.length_ = length;
    return lock;
}

namespace {

// Looks at the segment into `result`; see AttachSegment.
std::error_code Attach(const std::string& name, std::size_t size, AttachedSegment& result) {
    // Without O_CREAT: a reader must never leave an object behind.
    // O_NONBLOCK: a FIFO planted under the name must not hold the reader up in open().
    UniqueFd fd(::shm_open(("/" + name).c_str(), O_RDONLY | O_NONBLOCK, 0));
    if (!fd) {
        const auto error = LastError();
        if (error == std::errc::no_such_file_or_directory) return {};
        result.problem = OpenFailure(name);
        return error;
    }
    if (auto error = AboveStandard(fd)) return error;
    std::error_code checking;
    if (auto problem = CheckOwnership(fd.Get(), size, checking); problem.What != Problem::None) {
        // Removed by its last holder as we looked: there is none now.
        if (problem.What == Problem::Links && problem.Links == 0) return {};
        result.problem = problem;
        return checking ? checking : std::make_error_code(std::errc::permission_denied);
    }
    if (checking) return checking;
    std::error_code error;
    // Size 0: its maker is between creating and sizing it, or died there.
    if (SegmentSizeNow(fd.Get(), error) != size || error) return error;

    const bool held = Held(fd.Get(), static_cast<long long>(size), error);
    if (error) return error;
    if (!held) {
        result.presence = SegmentPresence::Unheld;
        return {};
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return LastError();
    result.presence = SegmentPresence::Held;
    result.identity = {static_cast<unsigned long long>(st.st_dev),
                       static_cast<unsigned long long>(st.st_ino)};
    result.fd = std::move(fd);
    return {};
}

}  // namespace

AttachedSegment AttachSegment(const std::string& name, std::size_t size, std::error_code& error) {
    AttachedSegment result;
    error = Attach(name, size, result);
    return result;
}

}  // namespace platform
