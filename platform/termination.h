// How a worker hears that it is asked to end (SIGTERM): only while it waits or while its
// output is stuck, never half-way through posting its status.
#pragma once

#include <chrono>
#include <cstddef>

namespace platform {

// From now on a termination request waits until TerminationRequestedWithin takes it.
void HoldTerminationRequests();

// Waits `period` and tells whether a termination request came in meanwhile; returns at once
// for one that was already waiting.
bool TerminationRequestedWithin(std::chrono::milliseconds period);

// What a termination request does while WriteWithin waits for its reader.
enum class WhileWriting {
    EndAtOnce,  // ends the process with exit code 0 (a worker: nothing to clean up)
    Hold,       // stays held for whoever takes it (a manager that must end its workers first)
};

// Writes `size` bytes to `fd`, giving up after `bound` when the reader does not take them (a
// full pipe that nobody reads, a stopped terminal); false then, with the rest dropped. With a
// bound of 0 it writes only what can go at once. The descriptor's own flags are left alone: it
// may be shared with the shell or the manager.
bool WriteWithin(int fd, const char* data, std::size_t size, std::chrono::milliseconds bound,
                 WhileWriting termination = WhileWriting::EndAtOnce);

}  // namespace platform

namespace platform {

// The same for a program run from a terminal or by a service manager, which is asked to end by
// SIGTERM, SIGINT (Ctrl-C) or SIGHUP (its terminal went away). One that its starter set to be
// ignored (nohup, a background job) stays ignored.
void HoldStopRequests();

// Waits `period` and tells whether one of those requests came in meanwhile; returns at once for
// one that was already waiting.
bool StopRequestedWithin(std::chrono::milliseconds period);

}  // namespace platform
