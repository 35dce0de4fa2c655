// Whether a standard stream is a terminal, for programs that draw on one when they can.
#pragma once

#include <system_error>

namespace platform {

constexpr int StandardInput = 0;
constexpr int StandardOutput = 1;

// True when `fd` (borrowed) is a terminal.
bool IsTerminal(int fd);

// The size of terminal `fd` (borrowed) as it is now, in character cells.
std::error_code TerminalSize(int fd, int& rows, int& columns);

}  // namespace platform
