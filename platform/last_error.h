// The error a failed system call left, for the platform's own sources: the one place errno
// becomes a std::error_code.
#pragma once

#include <cerrno>
#include <system_error>

namespace platform {

// `code` (errno by default, read at the call) in the system's category.
inline std::error_code LastError(int code = errno) { return {code, std::system_category()}; }

}  // namespace platform
