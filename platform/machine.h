// Facts about the machine the manager runs on.
#pragma once

namespace platform {

// The processors online now; at least 1.
int ProcessorsOnline() noexcept;

}  // namespace platform
