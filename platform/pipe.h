// Pipes: a child's output read by the program that started it.
#pragma once

#include <cstddef>
#include <system_error>

#include "platform/unique_fd.h"

namespace platform {

// A pipe whose two ends close on exec; a non-blocking read end for an event loop.
std::error_code MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd, bool nonBlockingRead = false);

// Reads what is there into `buffer`: `got` is 0 at the end of the output. The error is
// resource_unavailable_try_again when nothing is there yet on a non-blocking descriptor.
std::error_code ReadSome(int fd, char* buffer, std::size_t size, std::size_t& got);

}  // namespace platform
