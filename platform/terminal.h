// Whether a standard stream is a terminal, for programs that draw on one when they can.
#pragma once

namespace platform {

constexpr int StandardInput = 0;
constexpr int StandardOutput = 1;

// True when `fd` (borrowed) is a terminal.
bool IsTerminal(int fd);

}  // namespace platform
