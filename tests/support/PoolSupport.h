// Helpers for tests that run the manager core: a log in memory, stand-in workers on a board of
// the test's own, and a loop that runs the pool until a condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/WorkerPool.h"

namespace testing_support {

using namespace std::chrono_literals;

class MemoryLog : public WorkerLog {
public:
    void Clear() override { Lines.clear(); }
    void Append(const std::string& line) override { Lines.push_back(line); }
    std::vector<std::string> Lines;
};

// "0<suffix>" to "199<suffix>", as the pool logs a line per channel.
std::vector<std::string> Numbered(const std::string& suffix);

// Starts `test_child post BOARD KIND N` for each channel instead of the real worker: a worker
// that posts once a second to the test's own board, so that tests can run side by side.
Launcher StandInWorkers(const std::string& testChild, const std::string& board);

// The real workers, on a pool whose clock stays at `now` until the test moves it: "Kill
// Process" then waits for each worker to end by its SIGTERM, and never kills one for being
// slow, however loaded the machine is.
WorkerPool::Setup ClockOfTheTest(const CoreClock::time_point& now);

// Runs the pool's loop until `done` holds or `bound` passes; false then. With `timers` off only
// ended workers are seen, and nothing that is due runs: for tests that move the clock by hand.
bool Drive(WorkerPool& pool, const std::function<bool()>& done,
           std::chrono::milliseconds bound = 20s, bool timers = true);

}  // namespace testing_support
