// How a worker hears that it is asked to end (SIGTERM): only while it waits, never half-way
// through posting its status.
#pragma once

#include <chrono>

namespace platform {

// From now on a termination request waits until TerminationRequestedWithin takes it.
void HoldTerminationRequests();

// Waits `period` and tells whether a termination request came in meanwhile; returns at once
// for one that was already waiting.
bool TerminationRequestedWithin(std::chrono::milliseconds period);

}  // namespace platform
