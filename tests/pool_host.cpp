// Runs a manager core without a window: starts all workers and stays until it is killed.
// Modes: "hidden" (default), "shown" (their output on this program's output, as a windowless
// manager does), "consoles" (each into a pipe of its own that nobody reads, as the window's
// consoles do). Raises its descriptor limit first, as the manager does, then prints the log's
// lines, each worker's process number, and "started". SIGUSR1 is the operator's "Kill
// Process": it ends every worker and empties the board, and the host prints "killed" and stays.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/WorkerPool.h"
#include "platform/descriptors.h"

namespace {

class PrintedLog : public WorkerLog {
public:
    void Clear() override {}
    void Append(const std::string& line) override { std::printf("log: %s\n", line.c_str()); }
};

class PipeConsoles : public WorkerConsoles {
public:
    platform::UniqueFd OpenConsole(std::int32_t, const std::string&) override {
        platform::UniqueFd readEnd, writeEnd;
        if (platform::MakePipe(readEnd, writeEnd)) return {};
        Kept.push_back(std::move(readEnd));
        return writeEnd;
    }
    std::vector<platform::UniqueFd> Kept;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "hidden";
    platform::RaiseDescriptorLimit();
    static PrintedLog log;
    static PipeConsoles consoles;
    auto* pool = new WorkerPool(log, mode == "consoles" ? &consoles : nullptr);
    pool->StartAllWorkers(mode == "hidden");
    for (const auto& handle : pool->WorkerHandles) std::printf("%d\n", handle.Pid());
    // Blocked only now, so that the workers started above do not inherit it blocked.
    sigset_t killRequest;
    sigemptyset(&killRequest);
    sigaddset(&killRequest, SIGUSR1);
    sigprocmask(SIG_BLOCK, &killRequest, nullptr);
    std::printf("started\n");
    std::fflush(stdout);
    for (;;) {
        int signal = 0;
        if (sigwait(&killRequest, &signal) != 0) continue;
        pool->KillAllWorkers();
        std::printf("killed\n");
        std::fflush(stdout);
    }
}
