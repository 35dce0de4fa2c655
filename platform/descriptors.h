// This process's file descriptors: the three standard ones, and how many more it may open.
// Each call returns its failure, or reports it in `error` (cleared on success) where it gives a
// value.
#pragma once

#include <system_error>

namespace platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that nothing the program
// opens later lands there and receives what it prints: which were closed, bit 1 << fd for each.
// Call first thing in main.
unsigned EnsureStandardStreams(std::error_code& error);

// Raises the soft limit on open descriptors to the hard one, as most runtimes do at start.
std::error_code RaiseDescriptorLimit();

struct DescriptorRoom {
    long open = 0;   // descriptors open now
    long limit = 0;  // the soft limit
    long Free() const { return limit - open; }
};
// How many descriptors are open and how many may be.
DescriptorRoom DescriptorsNow(std::error_code& error);

}  // namespace platform
