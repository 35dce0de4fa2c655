// Local (Unix domain) stream sockets for the manager's control socket: a listener for the
// manager, a connection for a client, and the checks both make of the path and of the peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>

#include "platform/unique_fd.h"

namespace platform {

// Each call reports a failure in `error` (cleared on success) or returns it where it gives no
// value. Descriptors passed in are borrowed; the UniqueFd returned is the caller's.

// Removes the socket at `path`; never anything that is not a socket (not_a_socket). Nothing
// there is no error.
std::error_code RemoveSocket(const std::string& path);

// Listens at `path` (which must not exist) with mode 0600, non-blocking and closed on exec: the
// listener. filename_too_long for a path a socket address cannot hold.
UniqueFd ListenLocal(const std::string& path, std::error_code& error);
// Takes the next connection, non-blocking and closed on exec: resource_unavailable_try_again
// when none is waiting.
UniqueFd AcceptLocal(int listener, std::error_code& error);

// The user and process at the other end of a connection, as the kernel saw them connect.
struct Peer {
    unsigned User = 0;
    int Pid = 0;
};
Peer PeerOf(int connection, std::error_code& error);

// Connects to the socket at `path`: the connection, which does blocking I/O. While the
// listener's queue of waiting connections is full (a manager that is stopped, or too busy to
// take them), it tries again until `until`, then timed_out; operation_canceled at once when
// `interrupt` (borrowed, -1 for none: a stop request's descriptor, say) turns readable
// meanwhile. connection_refused when nothing listens there (a stale socket),
// no_such_file_or_directory when there is nothing at all.
UniqueFd ConnectLocal(const std::string& path, std::chrono::steady_clock::time_point until,
                      int interrupt, std::error_code& error);

// A connected pair of local stream sockets, both closed on exec and doing blocking I/O: one end
// kept, the other for a child's standard input and output (a pipe's write would raise SIGPIPE
// once the child is gone; SendAll never does).
struct SocketPair {
    UniqueFd Kept;
    UniqueFd Given;
};
SocketPair MakeSocketPair(std::error_code& error);

// Sends what it can of `data` without waiting (and without SIGPIPE when the peer went away):
// the bytes sent; resource_unavailable_try_again when nothing could go.
std::size_t SendSome(int fd, const char* data, std::size_t size, std::error_code& error);
// Sends all of `data`, waiting as needed (a client's blocking connection).
std::error_code SendAll(int fd, const std::string& data);
// Receives what is there into `buffer`: the bytes received, 0 when the peer has closed;
// resource_unavailable_try_again when nothing is there on a non-blocking connection.
std::size_t ReceiveSome(int fd, char* buffer, std::size_t size, std::error_code& error);

}  // namespace platform
