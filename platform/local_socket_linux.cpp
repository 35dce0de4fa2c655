/*
 * Implements local stream sockets over the Unix domain calls. ListenLocal and Connect both build
 * their address through Address, so they accept the same paths. Accepted connections stay
 * non-blocking, for SendSome and ReceiveSome, while ConnectLocal hands out a blocking one that
 * suits SendAll. A path left by an earlier listener has to be cleared with RemoveSocket before
 * ListenLocal, as bind refuses an existing name.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/last_error.h"
#include "platform/local_socket.h"
#include "platform/paths.h"

namespace platform {

namespace {

std::error_code Address(const std::string& path, sockaddr_un& address, socklen_t& length) {
    address = {};
    address.sun_family = AF_UNIX;
    // One byte is kept for the closing null, which the zeroed structure already holds. With
    // Linux's 108-byte sun_path, 107 characters fit and 108 are refused; an empty path gets the
    // same error.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return std::make_error_code(std::errc::filename_too_long);
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return {};
}

}  // namespace

std::error_code RemoveSocket(const std::string& path) {
    std::error_code error;
    const PathFacts facts = LookAtPath(path, error);
    if (error) return error;
    if (facts.Kind == PathKind::Missing) return {};
    if (facts.Kind != PathKind::Socket) return std::make_error_code(std::errc::not_a_socket);
    // Gone between the look and the unlink is as good as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return LastError();
    return {};
}

UniqueFd ListenLocal(const std::string& path, std::error_code& error) {
    sockaddr_un address;
    socklen_t length = 0;
    if ((error = Address(path, address, length))) return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = LastError();
        return {};
    }
    // Made without group or other access from the start: the mode is never wider, not even
    // for an instant.
    const mode_t previous = ::umask(0177);
    // Taking 0177 out of 0777 leaves 0600. The umask belongs to the whole process, so it is put
    // back right after this call.
    const int bound = ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length);
    const int bindErrno = errno;
    ::umask(previous);
    if (bound != 0) {
        error = LastError(bindErrno);
        return {};
    }
    // The bind has made the socket file by now, so a failure here must remove it. A failed bind
    // removes nothing: what is at the path then is not ours.
    if (::listen(fd.Get(), 128) != 0) {
        error = LastError();
        ::unlink(path.c_str());
        return {};
    }
    error.clear();
    return fd;
}

UniqueFd AcceptLocal(int listener, std::error_code& error) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            error.clear();
            return UniqueFd(fd);
        }
        // ECONNABORTED means that one client gave up while queued; the next may still be waiting.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        error = errno == EWOULDBLOCK
                    ? std::make_error_code(std::errc::resource_unavailable_try_again)
                    : LastError();
        return {};
    }
}

Peer PeerOf(int connection, std::error_code& error) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        error = LastError();
        return {};
    }
    error.clear();
    return {credentials.uid, credentials.pid};
}

namespace {

std::error_code Connect(const std::string& path, UniqueFd& connection,
                        std::chrono::steady_clock::time_point until, int interrupt) {
    sockaddr_un address;
    socklen_t length = 0;
    if (auto error = Address(path, address, length)) return error;
    // Non-blocking, so that a full queue is an answer and not a wait without end.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return LastError();
    // The pauses double up to a ceiling: 1, 2, 4, 8, 16, then 20 ms each time.
    std::chrono::milliseconds pause{1};
    for (;;) {
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return LastError();
        // The queue is full: nothing tells when a place frees up, so look again shortly.
        const auto now = std::chrono::steady_clock::now();
        // Checked only after a failed attempt, so connect is tried at least once even when `until`
        // has already passed.
        if (now >= until) return std::make_error_code(std::errc::timed_out);
        const auto wait = std::min<std::chrono::steady_clock::duration>(pause, until - now);
        pollfd stop{interrupt, POLLIN, 0};
        // Serves as a sleep that `interrupt` can cut short; without one it polls nothing and just
        // waits. Rounding up matters near the deadline: 0.4 ms left becomes 1, where 0 would make
        // the loop spin.
        const int ready =
            ::poll(&stop, interrupt >= 0 ? 1 : 0,
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        if (ready < 0 && errno != EINTR) return LastError();
        if (ready > 0) return std::make_error_code(std::errc::operation_canceled);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    // Non-blocking mode was needed only for connecting; the caller is promised blocking I/O.
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return LastError();
    connection = std::move(fd);
    return {};
}

}  // namespace

// Connect fills `connection` only as its last step, so every failure returns an empty descriptor.
UniqueFd ConnectLocal(const std::string& path, std::chrono::steady_clock::time_point until,
                      int interrupt, std::error_code& error) {
    UniqueFd connection;
    error = Connect(path, connection, until, interrupt);
    return connection;
}

std::size_t SendSome(int fd, const char* data, std::size_t size, std::error_code& error) {
    // MSG_DONTWAIT applies to this call alone, so it does not wait even on a blocking connection.
    return MoveSome([&] { return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT); }, error);
}

// Each send may take only part, and the next goes on from there. After an error some of the data
// may already have gone, and how much is not reported.
std::error_code SendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LastError();
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::size_t ReceiveSome(int fd, char* buffer, std::size_t size, std::error_code& error) {
    // No flag here: whether it waits for data depends on the descriptor's own mode.
    return MoveSome([&] { return ::recv(fd, buffer, size, 0); }, error);
}

SocketPair MakeSocketPair(std::error_code& error) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = LastError();
        return {};
    }
    error.clear();
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace platform
