// Runs Driven objects from a plain poll loop: waits for the first of their descriptors or the
// earliest of their deadlines, and calls back whichever it is for. The windowless manager, the
// benchmark and the tests drive the core with it; the window drives it with Qt's own loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "core/Driven.h"
#include "platform/signals.h"

class PollLoop {
public:
    void Add(Driven& driven) { Runs.push_back(&driven); }

    // From now on SIGTERM, SIGINT and SIGHUP are events of this loop (RunOnce gives their
    // number) rather than the end of the program; SIGPIPE is held too, so that a reader that
    // went away costs only the lines it missed.
    std::error_code HoldStopSignals();

    // Waits for the next event, at most until `limit`, and calls back whoever it is for; then
    // runs whatever has come due. `stopSignal` is the stop signal that came, or 0.
    std::error_code RunOnce(std::optional<CoreClock::time_point> limit, int& stopSignal);
    // Runs until `done` holds or `bound` has passed; false when it had not come by then.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound);

private:
    std::vector<Driven*> Runs;
    platform::StopSignals Signals;
    bool SignalsHeld = false;
};
