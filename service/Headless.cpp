#include "service/Headless.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "core/WorkerPool.h"
#include "platform/events.h"

namespace {

// The log on standard output, a line at a time with the local time in front.
class StampedLog : public WorkerLog {
public:
    void Clear() override {}
    void Append(const std::string& line) override {
        const std::time_t now = std::time(nullptr);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
        std::printf("%s %s\n", stamp, line.c_str());
        std::fflush(stdout);
    }
};

}  // namespace

int RunWithoutWindow(bool restart, const std::string& folder) {
    StampedLog log;
    platform::TerminationSignals signals;
    if (auto error = signals.Open()) {
        log.Append("cannot take termination signals: " + error.message());
        return 1;
    }
    WorkerPool pool(log);
    pool.WorkerFolder = folder;
    pool.SetRestart(restart);
    pool.StartAllWorkers(true);
    if (pool.WorkerCount == 0) return 1;  // the log says why

    std::vector<int> fds, ready;
    std::map<int, std::int32_t> channelOf;
    for (;;) {
        fds.assign(1, signals.Fd());
        channelOf.clear();
        for (const auto& [fd, channel] : pool.WatchedHandles()) {
            fds.push_back(fd);
            channelOf[fd] = channel;
        }
        if (auto error = platform::WaitReadable(fds, pool.NextDue(), ready)) {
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
    }
}
