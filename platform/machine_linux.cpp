#include <sched.h>
#include <unistd.h>

#include "platform/machine.h"

namespace platform {

int ProcessorsOnline() noexcept {
    // Those this process may run on (a CPU set or a container may give it fewer than the
    // machine has), else those online.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1 : static_cast<int>(online);
}

}  // namespace platform
