/*
 * Asks the kernel about a terminal descriptor through isatty and the TIOCGWINSZ ioctl.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/terminal.h"

namespace platform {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::error_code TerminalSize(int fd, int& rows, int& columns) {
    winsize size{};
    while (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
        // On failure rows and columns keep their values.
        if (errno != EINTR) return {errno, std::system_category()};
    }
    rows = size.ws_row;
    columns = size.ws_col;
    return {};
}

}  // namespace platform
