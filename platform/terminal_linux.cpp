/*
 * Asks the kernel about a terminal descriptor, retrying when a signal interrupts the size query.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/last_error.h"
#include "platform/terminal.h"

namespace platform {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

TerminalCells TerminalSize(int fd, std::error_code& error) {
    winsize size{};
    while (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
        if (errno != EINTR) {
            error = LastError();
            return {};
        }
    }
    error.clear();
    // Zeros can also come with success, from a terminal whose size was never set.
    return {size.ws_row, size.ws_col};
}

}  // namespace platform
