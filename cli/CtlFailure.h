// How corvanectl ends: its exit statuses, a failure that carries one, and the stop requests
// (SIGTERM, SIGINT, SIGHUP) that the verbs which run until asked to end hold.
#pragma once

#include <chrono>
#include <string>

#include "platform/signals.h"

namespace ctl {

using Clock = std::chrono::steady_clock;

inline constexpr const char* Program = "corvanectl";

// The exit statuses, as the manual page lists them.
enum ExitStatus { Ok = 0, Failed = 1, Usage = 2, NotRunning = 3 };

// A failure that ends the program with `Status`, after its message on standard error.
struct Failure {
    int Status;
    std::string Message;
};

[[noreturn]] void Fail(int status, std::string message);

// A stop request (SIGTERM, SIGINT, SIGHUP) that came while a reply was awaited.
struct StopRequested {};

// The stop requests, held for as long as one lives.
class StopRequests {
public:
    StopRequests();
    int Fd() const { return signals_.Fd(); }
    // Waits for `period`; true when a stop request came meanwhile.
    bool ComeWithin(Clock::duration period);

private:
    platform::StopSignals signals_;
};

}  // namespace ctl
