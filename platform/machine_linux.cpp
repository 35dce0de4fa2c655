#include <unistd.h>

#include "platform/machine.h"

namespace platform {

int ProcessorsOnline() noexcept {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1 : static_cast<int>(online);
}

}  // namespace platform
