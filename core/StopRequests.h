// The requests to end the program (SIGTERM, SIGINT for Ctrl-C, SIGHUP for a terminal or a desktop
// session that went away) as events of whichever loop runs the program's Driven objects: held, so
// that none ends the program half-way through its work, and each one taken handed to whoever ends
// the program in its own way. A SIGINT or SIGHUP its starter set to be ignored (nohup, a
// background job) stays ignored.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/Driven.h"

namespace platform {
class StopSignals;
}

class StopRequests final : public Driven {
public:
    // Holds the requests from now on, and calls `requested` with the signal of each one the loop
    // takes. Make it before the program starts a thread: a thread started earlier does not hold
    // them, and a request that reaches it ends the program at once.
    explicit StopRequests(std::function<void(int signal)> requested);
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;
    ~StopRequests();

    // Why the requests cannot be taken as events; empty when they can.
    const std::string& Error() const { return Why; }

    std::vector<Watch> Watches() const override;
    std::uint64_t WatchGeneration() const override { return 0; }
    std::optional<CoreClock::time_point> Deadline() const override { return std::nullopt; }
    void OnReady(std::uint64_t token, CoreClock::time_point now) override;
    void OnTimer(CoreClock::time_point) override {}

private:
    std::function<void(int)> Requested;
    std::unique_ptr<platform::StopSignals> Signals;
    std::string Why;
};
