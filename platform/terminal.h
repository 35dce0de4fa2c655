// Whether a standard stream is a terminal, for programs that draw on one when they can.
#pragma once

#include <system_error>

namespace platform {

constexpr int StandardInput = 0;
constexpr int StandardOutput = 1;

// True when `fd` (borrowed) is a terminal.
bool IsTerminal(int fd);

struct TerminalCells {
    int Rows = 0;
    int Columns = 0;
};
// The size of terminal `fd` (borrowed) as it is now, in character cells; a failure in `error`,
// cleared on success.
TerminalCells TerminalSize(int fd, std::error_code& error);

}  // namespace platform
