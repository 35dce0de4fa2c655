// The one clock of the manager: steady, so that a wall clock set back or forth moves nothing.
// Whatever drives the core reads it and passes the time on with every call; the core never
// reads a clock of its own, so a test can run it at whatever time it likes.
#pragma once

#include <chrono>

using CoreClock = std::chrono::steady_clock;
