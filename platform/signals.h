// Signals as a program relies on them: put back to their defaults at start, whatever the starter
// left, and the requests to end (SIGTERM, and for a program run from a terminal or by a service
// manager also SIGINT and SIGHUP) held and taken as events of its loop, never acted on half-way
// through its work. Each call returns its failure, or reports it in `error` (cleared on
// success) where it gives a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/unique_fd.h"

namespace platform {

// Puts back the signal state the program relies on, whatever its starter left: SIGCHLD and
// SIGTERM to their defaults (an inherited "ignore" makes the kernel reap our children itself, or
// throws termination requests away) and no signal held. SIGINT and SIGHUP keep an inherited
// "ignore" (nohup, a background job), as the starter asked. Call first thing in main.
std::error_code ResetInheritedSignals();

// The signal's short name ("KILL", "TERM"), or its number where it has none.
std::string SignalName(int signal);

class StopSignals {
public:
    enum class Requests {
        Terminate,  // SIGTERM: a worker, which its manager asks to end
        Stop,       // SIGTERM, SIGINT (Ctrl-C) and SIGHUP (its terminal went away); one that
                    // its starter set to be ignored (nohup, a background job) stays ignored
    };

    // From now on the requests are held: they wait until taken instead of ending the program.
    // With Stop, SIGPIPE is held too, so that a reader that went away costs only the lines it
    // missed.
    std::error_code Hold(Requests requests);
    // A descriptor that turns readable while a request waits, for a loop that waits on more
    // than the requests; made on the first call, after Hold.
    std::error_code Open();
    int Fd() const noexcept { return fd_.Get(); }
    // Takes a waiting request: its signal, or 0 when none is waiting.
    int Take(std::error_code& error);
    // Waits up to `period` for a request and takes it: its signal, or 0 when none came.
    int WaitFor(std::chrono::milliseconds period, std::error_code& error);

private:
    std::uint64_t taken_ = 0;  // the requests held, a bit per signal number
    UniqueFd fd_;
};

}  // namespace platform
