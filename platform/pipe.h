// Pipes: a child's output read by the program that started it.
#pragma once

#include <cstddef>
#include <system_error>

#include "platform/unique_fd.h"

namespace platform {

// Each call reports a failure in `error`, cleared on success. Descriptors passed in are
// borrowed; the ends returned are the caller's.

struct Pipe {
    UniqueFd ReadEnd;
    UniqueFd WriteEnd;
};

// A pipe whose two ends close on exec; a non-blocking read end for an event loop.
Pipe MakePipe(bool nonBlockingRead, std::error_code& error);

// Reads what is there into `buffer`: the bytes read, 0 at the end of the output. The error is
// resource_unavailable_try_again when nothing is there yet on a non-blocking descriptor.
std::size_t ReadSome(int fd, char* buffer, std::size_t size, std::error_code& error);

}  // namespace platform
