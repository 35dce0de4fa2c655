// Facts about the machine the manager runs on.
#pragma once

namespace platform {

// The processors this process may run on now; at least 1.
int ProcessorsOnline() noexcept;

}  // namespace platform
