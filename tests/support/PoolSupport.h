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

// Runs the pool's loop until `done` holds or `bound` passes; false then. `clock` is the time it
// passes the pool: the machine's, or a test's own that it moves by hand. With `timers` off only
// ended workers are seen, and nothing that is due runs.
bool Drive(
    WorkerPool& pool, const std::function<bool()>& done, std::chrono::milliseconds bound = 20s,
    bool timers = true,
    const std::function<CoreClock::time_point()>& clock = [] { return CoreClock::now(); });

// Ends every worker of the pool as a manager does before it goes: Kill, then its loop until the
// bank is idle. False when that did not come within 20 s.
bool EndPool(
    WorkerPool& pool,
    const std::function<CoreClock::time_point()>& clock = [] { return CoreClock::now(); });

}  // namespace testing_support
