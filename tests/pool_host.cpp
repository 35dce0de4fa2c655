// Runs a manager core without a window: starts all workers, prints their process numbers,
// and stays until it is killed.
#include <unistd.h>

#include <cstdio>

#include "manager/WorkerPool.h"

namespace {

class QuietLog : public WorkerLog {
public:
    void Clear() override {}
    void Append(const std::string&) override {}
};

}  // namespace

int main() {
    static QuietLog log;
    auto* pool = new WorkerPool(log);
    pool->StartAllWorkers(true);
    for (const auto& handle : pool->WorkerHandles) std::printf("%d\n", handle.Pid());
    std::printf("started\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
