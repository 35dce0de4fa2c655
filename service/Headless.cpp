#include "service/Headless.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <map>
#include <vector>

#include "core/WorkerPool.h"
#include "platform/events.h"
#include "platform/termination.h"

namespace {

using namespace std::chrono_literals;

// How long a log line may wait for a reader that does not take it. Once one was dropped, the
// next lines go only if the reader takes them at once, so a stuck reader costs the bank nothing.
constexpr auto LineWait = 200ms;
// How often the board is looked at for changes by other programs.
constexpr auto BoardCheckPeriod = 1s;

// The log on standard output, a line at a time with the local time in front.
class StampedLog : public WorkerLog {
public:
    void Clear() override {}
    void Append(const std::string& line) override {
        const std::time_t now = std::time(nullptr);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
        const std::string text = std::string(stamp) + " " + line + "\n";
        Last = line;
        Stalled = !platform::WriteWithin(1, text.data(), text.size(), Stalled ? 0ms : LineWait,
                                         platform::WhileWriting::Hold);
    }
    std::string Last;

private:
    bool Stalled = false;
};

}  // namespace

int RunWithoutWindow(bool restart, const std::string& folder) {
    StampedLog log;
    platform::TerminationSignals signals;
    if (auto error = signals.Open()) {
        std::fprintf(stderr, "Corvane: cannot take termination signals: %s\n",
                     error.message().c_str());
        return 1;
    }
    WorkerPool pool(log);
    pool.WorkerFolder = folder;
    pool.SetRestart(restart);
    pool.ReportEnds = true;
    pool.StartAllWorkers(true);
    if (pool.WorkerCount == 0) {
        std::fprintf(stderr, "Corvane: %s\n", log.Last.c_str());
        return 1;
    }
    // A bank of which not one worker runs is no bank: say why, and let whoever started it
    // (a service manager, say) see it failed.
    if (std::none_of(pool.WorkerHandles.begin(), pool.WorkerHandles.end(),
                     [](const platform::Process& handle) { return static_cast<bool>(handle); })) {
        log.Append("cannot start the workers: not one could be started: " +
                   pool.Channels[0].StartError);
        std::fprintf(stderr, "Corvane: %s\n", log.Last.c_str());
        return 1;
    }

    std::vector<int> fds, ready;
    std::map<int, std::int32_t> channelOf;
    auto nextBoardCheck = CoreClock::now() + BoardCheckPeriod;
    for (;;) {
        fds.assign(1, signals.Fd());
        channelOf.clear();
        for (const auto& [fd, channel] : pool.WatchedHandles()) {
            fds.push_back(fd);
            channelOf[fd] = channel;
        }
        const auto due = std::min(pool.NextDue().value_or(nextBoardCheck), nextBoardCheck);
        if (auto error = platform::WaitReadable(fds, due, ready)) {
            log.Append("cannot wait for the workers: " + error.message());
            pool.KillAllWorkers();
            return 1;
        }
        for (int fd : ready) {
            if (fd == signals.Fd()) {
                if (signals.Take() == 0) continue;
                // What closing the window does: every worker ends and the board is emptied.
                pool.KillAllWorkers();
                return 0;
            }
            pool.HandleReady(channelOf[fd]);
        }
        pool.RunDue();
        if (pool.AllGivenUp()) {
            log.Append("every channel has been given up and no worker runs; ending");
            std::fprintf(stderr, "Corvane: %s\n", log.Last.c_str());
            pool.Board.ClearSlots();
            return 1;
        }
        if (CoreClock::now() >= nextBoardCheck) {
            pool.CheckBoard();
            nextBoardCheck = CoreClock::now() + BoardCheckPeriod;
        }
    }
}
