// What the manager knows of one channel, as every front-end reads it: the window's table, the
// control socket's status, the metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/ChannelStates.h"
#include "core/Clock.h"

// How a worker ended.
struct WorkerEnd {
    int ExitCode = -1;  // -1 when a signal ended it, or when the status is unknown
    int Signal = 0;
    CoreClock::time_point At{};
    bool Known = true;  // false when the kernel took the status before we could
    // Set when the watchdog killed the worker: how long its text had stood still.
    std::optional<std::chrono::seconds> StuckFor;
    int Pid = 0;             // the process that ended
    std::string LastOutput;  // the last line it wrote, as it wrote it; empty for none
};

struct ChannelInfo {
    std::int32_t Channel = 0;
    ChannelState State = ChannelState::NotStarted;
    // Running, and its text has stood still for StuckAfter: stopped, or hung.
    bool Stuck = false;
    int Pid = 0;  // while its worker runs (or is being stopped); 0 otherwise
    CoreClock::time_point StartedAt{};
    int Restarts = 0;
    std::optional<WorkerEnd> LastEnd;
    std::string StartError;              // why the last start failed
    CoreClock::time_point RestartDue{};  // while Restarting
    bool RestartAsked = false;           // the operator's restart waits for the worker's end
    int QuickEnds = 0;                   // quick ends counted towards giving up
    int QuickEndsAllowed = 0;            // how many give the channel up
    bool Shown = false;                  // started with a console
    // Its worker runs a program file that has since been replaced at its path (or removed).
    bool Outdated = false;
    std::string Text;                       // the last text seen in its slot
    bool Busy = false;                      // the slot was held by another process at the last look
    CoreClock::time_point TextChangedAt{};  // when that text was first seen; zero before any look
    // The last line its workers wrote, and when it came; empty before any.
    std::string LastOutput;
    CoreClock::time_point LastOutputAt{};
};
