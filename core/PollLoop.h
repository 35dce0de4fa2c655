// Runs Driven objects from a plain poll loop: waits for the first of their descriptors or the
// earliest of their deadlines, and calls back whichever it is for, with the time. The
// windowless manager and the benchmark run the core with it; the window runs it with Qt's own
// loop (QtDriver). Stop signals come as one more Driven (StopRequests).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "core/Driven.h"

class PollLoop {
public:
    void Add(Driven& driven) { Runs.push_back(&driven); }

    // Waits for the next event, at most until `limit`, and calls back whoever it is for; then
    // runs whatever has come due.
    std::error_code RunOnce(std::optional<CoreClock::time_point> limit = std::nullopt);
    // Runs until `done` holds or `bound` has passed; false when it had not come by then.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound);

    // The loop's clock, which it reads once a turn and passes on; tests replace it.
    std::function<CoreClock::time_point()> Clock = [] { return CoreClock::now(); };

private:
    std::vector<Driven*> Runs;
};
