// Runs a manager core without a window: starts all workers (with "shown", with their consoles
// shown, which without a window means on this program's output), prints their process
// numbers, and stays until it is killed. SIGUSR1 is the operator's "Kill Process": it ends
// every worker and empties the board, and the host prints "killed" and stays.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "manager/WorkerPool.h"

namespace {

class QuietLog : public WorkerLog {
public:
    void Clear() override {}
    void Append(const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    const bool shown = argc > 1 && std::strcmp(argv[1], "shown") == 0;
    static QuietLog log;
    auto* pool = new WorkerPool(log);
    pool->StartAllWorkers(!shown);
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
