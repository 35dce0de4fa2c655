// Measures the manager core and the worker against what the machine can do at best, in one run,
// and prints one table. Run from the build folder (see scripts/bench).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/WorkerPool.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class NullLog : public WorkerLog {
public:
    void Clear() override { lines = 0; }
    void Append(const std::string&) override { ++lines; }
    int lines = 0;
};

class VectorLog : public WorkerLog {
public:
    void Clear() override { lines.clear(); }
    void Append(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool AllSlotsPosted(SharedMem& board) {
    for (int i = 0; i < ChannelCount; ++i)
        if (board.ReadSlot(i).empty()) return false;
    return true;
}

void WaitAllPosted(SharedMem& board) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!AllSlotsPosted(board) && Clock::now() < deadline) {
    }
}

std::vector<pid_t> SpawnLoop(const char* path, bool withArgs) {
    std::vector<pid_t> pids;
    for (int i = 0; i < ChannelCount; ++i) {
        const std::string kind(1, KindLetter(i));
        const std::string channel = std::to_string(i);
        char* argv[] = {const_cast<char*>(path), const_cast<char*>(kind.c_str()),
                        const_cast<char*>(channel.c_str()), nullptr};
        if (!withArgs) argv[1] = nullptr;
        pid_t pid;
        if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) == 0) pids.push_back(pid);
    }
    return pids;
}

void SignalAndWait(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

long PssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

double MeanPss(const std::vector<pid_t>& pids) {
    double total = 0;
    for (pid_t pid : pids) total += static_cast<double>(PssKiB(pid));
    return total / static_cast<double>(pids.size());
}

double RunProcessMs(const char* path, const char* arg) {
    char* argv[] = {const_cast<char*>(path), const_cast<char*>(arg), nullptr};
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return -1;
    ::waitpid(pid, nullptr, 0);
    return Ms(Clock::now() - start);
}

struct Row {
    const char* figure;
    const char* unit;
    std::vector<double> ours, reference;
    double goal;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    if (argc > 2 && std::strcmp(argv[1], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[2]));

    Row start{"start all 200", "ms", {}, {}, 1.3};
    Row filled{"all 200 slots filled", "ms", {}, {}, 1.3};
    Row terminate{"terminate all and reaped", "ms", {}, {}, 1.2};
    Row list{"list state", "us", {}, {}, 1.5};
    Row memory{"worker memory (PSS)", "KiB", {}, {}, 1.0};
    Row manager{"manager start", "ms", {}, {}, 1.2};
    Row managerText{"manager start, against a window with text", "ms", {}, {}, 1.2};

    NullLog log;
    WorkerPool pool(log);
    if (!pool.Board.IsOpen()) {
        std::fprintf(stderr, "corvane_bench: %s\n", pool.Board.Error().c_str());
        return 1;
    }
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "round %d of %d\r", round + 1, rounds);
        // Ours: the pool with the real worker.
        pool.Board.ClearSlots();
        auto t0 = Clock::now();
        pool.StartAllWorkers(true);
        auto t1 = Clock::now();
        WaitAllPosted(pool.Board);
        auto t2 = Clock::now();
        start.ours.push_back(Ms(t1 - t0));
        filled.ours.push_back(Ms(t2 - t0));

        std::vector<pid_t> pids;
        for (auto& handle : pool.WorkerHandles) pids.push_back(handle.Pid());
        memory.ours.push_back(MeanPss(pids));

        t0 = Clock::now();
        pool.KillAllWorkers();
        t1 = Clock::now();
        terminate.ours.push_back(Ms(t1 - t0));

        // The machine's limits: a plain spawn loop of minimal static programs.
        pool.Board.ClearSlots();
        t0 = Clock::now();
        auto idle = SpawnLoop(IDLE_CHILD_PATH, true);
        t1 = Clock::now();
        start.reference.push_back(Ms(t1 - t0));
        t0 = Clock::now();
        SignalAndWait(idle);
        t1 = Clock::now();
        terminate.reference.push_back(Ms(t1 - t0));

        t0 = Clock::now();
        auto posting = SpawnLoop(POST_CHILD_PATH, true);
        WaitAllPosted(pool.Board);
        t1 = Clock::now();
        filled.reference.push_back(Ms(t1 - t0));
        SignalAndWait(posting);

        std::vector<pid_t> sleepers;
        for (int i = 0; i < ChannelCount; ++i) {
            char* sargv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
            pid_t pid;
            if (posix_spawnp(&pid, "sleep", nullptr, nullptr, sargv, environ) == 0)
                sleepers.push_back(pid);
        }
        // Let each sleeper get past its start-up before its memory is read.
        for (pid_t pid : sleepers) {
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            for (;;) {
                std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
                std::string wchan;
                in >> wchan;
                if (wchan.find("nanosleep") != std::string::npos || Clock::now() > deadline) break;
            }
        }
        memory.reference.push_back(MeanPss(sleepers));
        SignalAndWait(sleepers);
    }

    // List state, with workers posting.
    {
        VectorLog listLog;
        WorkerPool listPool(listLog);
        listPool.StartAllWorkers(true);
        WaitAllPosted(listPool.Board);
        for (int round = 0; round < rounds * 20; ++round) {
            auto t0 = Clock::now();
            listPool.ListState();
            auto t1 = Clock::now();
            std::string sink;
            for (int i = 0; i < ChannelCount; ++i) sink = listPool.Board.ReadSlot(i);
            auto t2 = Clock::now();
            list.ours.push_back(Ms(t1 - t0) * 1000);
            list.reference.push_back(Ms(t2 - t1) * 1000);
        }
        listPool.KillAllWorkers();
    }

#ifdef WINDOW_PROBE_PATH
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    for (int round = 0; round < rounds * 3; ++round) {
        manager.ours.push_back(RunProcessMs(WINDOW_PROBE_PATH, "corvane"));
        manager.reference.push_back(RunProcessMs(WINDOW_PROBE_PATH, "minimal"));
        managerText.ours.push_back(manager.ours.back());
        managerText.reference.push_back(RunProcessMs(WINDOW_PROBE_PATH, "text"));
    }
#endif

    std::printf("%d rounds, medians\n\n", rounds);
    std::printf("| figure | ours | reference | ratio | goal |\n|---|---|---|---|---|\n");
    for (Row* row : {&start, &filled, &terminate, &list, &memory, &manager, &managerText}) {
        if (row->ours.empty()) continue;
        const double ours = Median(row->ours), reference = Median(row->reference);
        std::printf("| %s | %.1f %s | %.1f %s | %.2fx | at most %.1fx%s |\n", row->figure, ours,
                    row->unit, reference, row->unit, ours / reference, row->goal,
                    ours / reference <= row->goal ? "" : " (missed)");
    }
    return 0;
}
