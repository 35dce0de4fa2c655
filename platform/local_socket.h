// Local (Unix domain) stream sockets for the manager's control socket: a listener for the
// manager, a connection for a client, and the checks both make of the path and of the peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>

#include "platform/unique_fd.h"

namespace platform {

// Removes the socket at `path`; never anything that is not a socket.
std::error_code RemoveSocket(const std::string& path);

// Listens at `path` (which must not exist) with mode 0600, non-blocking and closed on exec.
// filename_too_long for a path a socket address cannot hold.
std::error_code ListenLocal(const std::string& path, UniqueFd& listener);
// Takes the next connection, non-blocking and closed on exec: resource_unavailable_try_again
// when none is waiting.
std::error_code AcceptLocal(int listener, UniqueFd& connection);
// The user and process at the other end of a connection, as the kernel saw them connect.
std::error_code PeerOf(int connection, unsigned& user, int& pid);

// Connects to the socket at `path`; the connection does blocking I/O. While the listener's queue
// of waiting connections is full (a manager that is stopped, or too busy to take them), it tries
// again until `until`, then timed_out; operation_canceled at once when `interrupt` (borrowed, -1
// for none: a stop request's descriptor, say) turns readable meanwhile. connection_refused when
// nothing listens there (a stale socket), no_such_file_or_directory when there is nothing at all.
std::error_code ConnectLocal(const std::string& path, UniqueFd& connection,
                             std::chrono::steady_clock::time_point until, int interrupt = -1);

// A connected pair of local stream sockets, both closed on exec and doing blocking I/O: one end
// kept, the other for a child's standard input and output (a pipe's write would raise SIGPIPE
// once the child is gone; SendAll never does).
std::error_code MakeSocketPair(UniqueFd& kept, UniqueFd& given);

// Sends what it can of `data` without waiting (and without SIGPIPE when the peer went away):
// `sent` bytes; resource_unavailable_try_again when nothing could go.
std::error_code SendSome(int fd, const char* data, std::size_t size, std::size_t& sent);
// Sends all of `data`, waiting as needed (a client's blocking connection).
std::error_code SendAll(int fd, const std::string& data);
// Receives what is there into `buffer`: `got` is 0 when the peer has closed;
// resource_unavailable_try_again when nothing is there on a non-blocking connection.
std::error_code ReceiveSome(int fd, char* buffer, std::size_t size, std::size_t& got);

}  // namespace platform
