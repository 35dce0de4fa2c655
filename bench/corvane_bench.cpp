// Measures the manager core and the worker against what the machine can do at best, in one run,
// and prints one table. Run from the build folder (see scripts/bench).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/PollLoop.h"
#include "core/WorkerPool.h"
#include "platform/local_socket.h"
#include "platform/poll.h"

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

// How long a connection to a manager may take to be made.
Clock::time_point Deadline() { return Clock::now() + std::chrono::seconds(20); }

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

// Where the window probe's standard error goes: Qt's own messages (a missing font, say), kept
// out of the table. Set in main, in the build folder the bench runs in.
std::string ProbeMessages;

double RunProcessMs(const char* path, const char* arg, const char* second = nullptr,
                    const char* errors = nullptr) {
    char* argv[] = {const_cast<char*>(path), const_cast<char*>(arg), const_cast<char*>(second),
                    nullptr};
    // Its output goes nowhere: a terminal would measure the terminal.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errors != nullptr)
        posix_spawn_file_actions_addopen(&actions, 2, errors, O_WRONLY | O_APPEND | O_CREAT, 0644);
    const auto start = Clock::now();
    pid_t pid;
    const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    ::waitpid(pid, nullptr, 0);
    return Ms(Clock::now() - start);
}

struct Row {
    const char* figure;
    const char* unit;
    std::vector<double> ours, reference;
    double goal;              // the ratio to stay within
    double absoluteGoal = 0;  // or, where set, the figure itself (in its unit)
};

// Runs the pool as its event loop does, until `done` holds or `bound` passes.
void Drive(WorkerPool& pool, const std::function<bool()>& done, std::chrono::milliseconds bound) {
    PollLoop loop;
    loop.Add(pool);
    loop.RunUntil(done, bound);
}

// "Kill Process", and the loop until every worker has ended and the board is empty.
void KillAll(WorkerPool& pool) {
    pool.Act(command::KillAll{});
    Drive(
        pool, [&] { return !pool.Stopping(); }, std::chrono::seconds(30));
}

// Runs `path` with `mode` and reads the one number it prints; its standard error is appended to
// `errors`.
double RunProcessNumber(const char* path, const char* mode, const std::string& errors) {
    const std::string command = std::string(path) + " " + mode + " 2>>'" + errors + "'";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return -1;
    double value = -1;
    if (std::fscanf(out, "%lf", &value) != 1) value = -1;
    ::pclose(out);
    return value;
}

// A windowless manager with its 200 workers, answering on a socket of the bench's own.
class WindowlessManager {
public:
    WindowlessManager() : Socket("/tmp/corvane-bench-" + std::to_string(::getpid()) + ".sock") {
        const std::string control = "--control=" + Socket;
        char* argv[] = {const_cast<char*>(CORVANED_PATH), const_cast<char*>(control.c_str()),
                        nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&Pid, CORVANED_PATH, &actions, nullptr, argv, environ) != 0) Pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Answering, and every worker started.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            const std::string status = Ask(R"({"jsonrpc":"2.0","id":0,"method":"status"})");
            if (!status.empty() && status.find("\"pid\":null") == std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~WindowlessManager() {
        if (Pid <= 0) return;
        ::kill(Pid, SIGTERM);
        ::waitpid(Pid, nullptr, 0);
    }
    // One request on a connection of its own; the reply's line, or "" when there was none.
    std::string Ask(const std::string& request) const {
        platform::UniqueFd connection;
        if (platform::ConnectLocal(Socket, connection, Deadline())) return {};
        return RoundTrip(connection.Get(), request);
    }
    // Sends `request` on `fd` and reads the one line that answers it.
    static std::string RoundTrip(int fd, const std::string& request) {
        if (platform::SendAll(fd, request + "\n")) return {};
        std::string reply;
        char chunk[65536];
        while (reply.find('\n') == std::string::npos) {
            std::size_t got = 0;
            if (platform::ReceiveSome(fd, chunk, sizeof chunk, got) || got == 0) return {};
            reply.append(chunk, got);
        }
        return reply;
    }
    const std::string Socket;
    pid_t Pid = -1;
};

// The CPU time a process has used, from the nanoseconds the scheduler counts for each of its
// threads, so that a process that is nearly idle still shows what it used; where the kernel
// does not count them, from the clock ticks of its user and system time.
double CpuSecondsOf(pid_t pid) {
    std::error_code error;
    double seconds = 0;
    bool counted = false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        long long nanoseconds = 0;
        if (!(schedstat >> nanoseconds)) continue;
        seconds += static_cast<double>(nanoseconds) / 1e9;
        counted = true;
    }
    if (counted) return seconds;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stoll(field);
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The control socket: a request's round trip against a plain echo over a local socket, a whole
// run of corvanectl status --json against corvane-board --json, and the manager's share of a
// core while ten clients ask for status once a second, against the same manager left alone.
void MeasureControl(int rounds, Row& roundTrip, Row& statusProcess, Row& clientsCpu) {
    WindowlessManager manager;
    if (manager.Pid <= 0) return;
    {
        platform::UniqueFd connection;
        if (!platform::ConnectLocal(manager.Socket, connection, Deadline())) {
            const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"version"})";
            for (int i = 0; i < rounds * 100; ++i) {
                const auto t0 = Clock::now();
                WindowlessManager::RoundTrip(connection.Get(), request);
                roundTrip.ours.push_back(Ms(Clock::now() - t0) * 1000);
            }
        }
        // The reference: the same line echoed by a process that does nothing else.
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
            const pid_t echo = ::fork();
            if (echo == 0) {
                ::close(pair[0]);
                char chunk[4096];
                for (ssize_t got; (got = ::read(pair[1], chunk, sizeof chunk)) > 0;)
                    if (::write(pair[1], chunk, static_cast<std::size_t>(got)) != got) break;
                ::_exit(0);
            }
            ::close(pair[1]);
            const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"version"})";
            for (int i = 0; i < rounds * 100; ++i) {
                const auto t0 = Clock::now();
                WindowlessManager::RoundTrip(pair[0], line);
                roundTrip.reference.push_back(Ms(Clock::now() - t0) * 1000);
            }
            ::close(pair[0]);
            ::waitpid(echo, nullptr, 0);
        }
    }
#ifndef CORVANECTL_PATH
    (void)statusProcess;
#else
    ::setenv("CORVANE_CONTROL", manager.Socket.c_str(), 1);
    for (int round = 0; round < rounds; ++round) {
        statusProcess.ours.push_back(RunProcessMs(CORVANECTL_PATH, "status", "--json"));
        statusProcess.reference.push_back(RunProcessMs(CORVANE_BOARD_PATH, "--json"));
    }
#endif
    // Five seconds alone, then five with ten clients asking once a second.
    const auto alone = CpuSecondsOf(manager.Pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    clientsCpu.reference.push_back(100.0 * (CpuSecondsOf(manager.Pid) - alone) / 5.0);
    std::vector<platform::UniqueFd> clients(10);
    for (auto& client : clients) platform::ConnectLocal(manager.Socket, client, Deadline());
    const auto busy = CpuSecondsOf(manager.Pid);
    for (int second = 0; second < 5; ++second) {
        const auto next = Clock::now() + std::chrono::seconds(1);
        for (auto& client : clients)
            WindowlessManager::RoundTrip(client.Get(),
                                         R"({"jsonrpc":"2.0","id":2,"method":"status"})");
        std::this_thread::sleep_until(next);
    }
    clientsCpu.ours.push_back(100.0 * (CpuSecondsOf(manager.Pid) - busy) / 5.0);
}

// When and where the bench ran: the date (UTC), the processor's model, the processors online
// and the kernel.
std::string RunDescription() {
    char date[64] = "unknown date";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (::gmtime_r(&now, &utc) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &utc);
    std::string model = "unknown processor";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon != std::string::npos && colon + 2 <= line.size()) model = line.substr(colon + 2);
        break;
    }
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    struct utsname system {};
    const std::string kernel =
        ::uname(&system) == 0 ? std::string(system.sysname) + " " + system.release : "unknown kernel";
    return std::string(date) + ", " + model + ", " + std::to_string(cores) +
           (cores == 1 ? " core" : " cores") + ", " + kernel;
}

// A figure in its unit: shares of a core with two decimals, so that a nearly idle reference
// still reads as more than nothing.
std::string Figure(double value, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof text, std::strcmp(unit, "%") == 0 ? "%.2f %s" : "%.1f %s", value,
                  unit);
    return text;
}

// A goal's ratio as it is written: 1.1, 1.25, 1.0.
std::string Ratio(double goal) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", goal);
    std::string written = text;
    if (written.size() > 3 && written.back() == '0') written.pop_back();
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    if (argc > 2 && std::strcmp(argv[1], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[2]));
    // The window probe's messages go to a file of this run in the build folder it runs in
    // (build/bench, from scripts/bench).
    std::error_code noFolder;
    const auto folder = std::filesystem::current_path(noFolder);
    ProbeMessages = (folder / "window-probe.log").string();
    std::ofstream{ProbeMessages, std::ios::trunc};
    [[maybe_unused]] const std::string probeMessagesShown =
        folder.filename() == "bench" && folder.parent_path().filename() == "build"
            ? "build/bench/window-probe.log"
            : ProbeMessages;

    Row start{"start all 200", "ms", {}, {}, 1.1};
    Row filled{"all 200 slots filled", "ms", {}, {}, 1.1};
    // A worker ends with exit code 0, so it holds SIGTERM and answers it with an exit of its own,
    // which costs more than the death by the signal's default action of this reference: the
    // goal leaves room for it. The row after it measures against programs that end as ours do.
    Row terminate{"terminate all and reaped", "ms", {}, {}, 1.25};
    Row terminateAnswered{
        "terminate all and reaped, against programs that end with 0 on SIGTERM", "ms", {}, {}, 1.1};
    Row list{"list state", "us", {}, {}, 1.5};
    Row memory{"worker memory (PSS)", "KiB", {}, {}, 1.0};
    Row manager{"manager start", "ms", {}, {}, 1.2};
    Row managerText{"manager start, against a window with text", "ms", {}, {}, 1.2};
    Row seenEnded{
        "ended worker shown as ended, from its handle turning readable", "us", {}, {}, 0, 20000};
    Row viewCpu{"manager CPU, 200 workers, channel view open and refreshing", "%", {}, {}, 0, 2};
    Row restarted{"200 killed at once, restart on: all running again", "ms", {}, {}, 0, 1300};
    Row killStall{
        "window's longest stall during Kill Process, one worker stopped", "ms", {}, {}, 0, 50};
    Row roundTrip{"control request round trip", "us", {}, {}, 0, 0};
    Row statusProcess{"corvanectl status --json, a whole run", "ms", {}, {}, 1.5};
    Row clientsCpu{"manager CPU, 10 clients asking status once a second", "%", {}, {}, 0, 2};
    int spreadIntervals = 0;

    NullLog log;
    WorkerPool pool(log);
    if (!pool.BoardIsOpen()) {
        std::fprintf(stderr, "corvane_bench: %s\n", pool.BoardError().c_str());
        return 1;
    }
    SharedMem board(BoardName, BoardSlots);
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "round %d of %d\r", round + 1, rounds);
        // Ours: the pool with the real worker.
        board.ClearSlots();
        auto t0 = Clock::now();
        pool.Act(command::StartAll{true});
        auto t1 = Clock::now();
        WaitAllPosted(board);
        auto t2 = Clock::now();
        start.ours.push_back(Ms(t1 - t0));
        filled.ours.push_back(Ms(t2 - t0));

        std::vector<pid_t> pids;
        for (std::int32_t i = 0; i < ChannelCount; ++i) pids.push_back(pool.Channel(i).Pid);
        memory.ours.push_back(MeanPss(pids));

        t0 = Clock::now();
        KillAll(pool);
        t1 = Clock::now();
        terminate.ours.push_back(Ms(t1 - t0));
        terminateAnswered.ours.push_back(terminate.ours.back());

        // The machine's limits: a plain spawn loop of minimal static programs.
        board.ClearSlots();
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
        WaitAllPosted(board);
        t1 = Clock::now();
        filled.reference.push_back(Ms(t1 - t0));
        SignalAndWait(posting);

        // An end as our workers end (SIGTERM held, answered with exit code 0) costs the kernel
        // more than a death by the signal's default action: a wake into the program and an exit
        // of its own. Each has posted, so each holds SIGTERM by the time it is asked.
        board.ClearSlots();
        auto answering = SpawnLoop(ANSWER_CHILD_PATH, true);
        WaitAllPosted(board);
        t0 = Clock::now();
        SignalAndWait(answering);
        terminateAnswered.reference.push_back(Ms(Clock::now() - t0));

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

    // An ended worker seen by the core: from the wake of its handle to its state. The reference
    // is the least there is to do then, one waitid.
    {
        NullLog seenLog;
        WorkerPool seenPool(seenLog);
        seenPool.Act(command::StartAll{true});
        for (int round = 0; round < rounds * 5; ++round) {
            const auto channel = static_cast<std::int32_t>(round % ChannelCount);
            const int pid = seenPool.Channel(channel).Pid;
            // The handle of this channel's worker, as the loop watches it: while every worker
            // runs, the watches come in channel order.
            const auto watches = seenPool.Watches();
            if (watches.size() != static_cast<std::size_t>(ChannelCount)) continue;
            const Watch watch = watches[static_cast<std::size_t>(channel)];
            ::kill(pid, SIGKILL);
            std::vector<platform::PollEntry> ended{{watch.Fd}};
            platform::Poll(ended, std::nullopt);
            const auto t0 = Clock::now();
            seenPool.OnReady(watch.Token);
            const auto t1 = Clock::now();
            if (seenPool.Channel(channel).State != ChannelState::Ended) continue;
            seenEnded.ours.push_back(Ms(t1 - t0) * 1000);
            seenPool.Act(command::Start{{channel}});

            pid_t idle;
            char* idleArgv[] = {const_cast<char*>(IDLE_CHILD_PATH), nullptr};
            if (posix_spawn(&idle, IDLE_CHILD_PATH, nullptr, nullptr, idleArgv, environ) != 0)
                continue;
            ::kill(idle, SIGKILL);
            siginfo_t info{};
            ::waitid(P_PID, static_cast<id_t>(idle), &info, WEXITED | WNOWAIT);
            const auto r0 = Clock::now();
            ::waitid(P_PID, static_cast<id_t>(idle), &info, WEXITED);
            seenEnded.reference.push_back(Ms(Clock::now() - r0) * 1000);
        }
        KillAll(seenPool);
    }

    // 200 workers killed at once with restart on: back within the back-off, spread out.
    {
        NullLog restartLog;
        WorkerPool restartPool(restartLog);
        restartPool.Act(command::SetRestart{true});
        for (int round = 0; round < std::max(1, rounds / 5); ++round) {
            restartPool.Act(command::StartAll{true});
            std::vector<int> firstPids;
            for (std::int32_t i = 0; i < ChannelCount; ++i)
                firstPids.push_back(restartPool.Channel(i).Pid);
            const auto killed = Clock::now();
            for (int pid : firstPids) ::kill(pid, SIGKILL);
            std::vector<double> backAt(ChannelCount, -1);
            Drive(
                restartPool,
                [&] {
                    bool all = true;
                    for (int i = 0; i < ChannelCount; ++i) {
                        const ChannelInfo channel = restartPool.Channel(i);
                        if (backAt[static_cast<std::size_t>(i)] < 0 && channel.Pid != 0 &&
                            channel.Pid != firstPids[static_cast<std::size_t>(i)] &&
                            channel.State == ChannelState::Running)
                            backAt[static_cast<std::size_t>(i)] = Ms(Clock::now() - killed);
                        all = all && backAt[static_cast<std::size_t>(i)] >= 0;
                    }
                    return all;
                },
                std::chrono::seconds(10));
            restarted.ours.push_back(*std::max_element(backAt.begin(), backAt.end()));
            // The reference is the bound itself: the longest first back-off, 1 s and a fifth.
            restarted.reference.push_back(1200);
            std::vector<long> tenths;
            for (double at : backAt) tenths.push_back(static_cast<long>(at / 100));
            std::sort(tenths.begin(), tenths.end());
            spreadIntervals =
                static_cast<int>(std::unique(tenths.begin(), tenths.end()) - tenths.begin());
            KillAll(restartPool);
        }
    }

    // List state, with workers posting.
    {
        VectorLog listLog;
        WorkerPool listPool(listLog);
        listPool.Act(command::StartAll{true});
        WaitAllPosted(board);
        for (int round = 0; round < rounds * 20; ++round) {
            auto t0 = Clock::now();
            listPool.Act(command::ListState{});
            auto t1 = Clock::now();
            std::string sink;
            for (int i = 0; i < ChannelCount; ++i) sink = board.ReadSlot(i);
            auto t2 = Clock::now();
            list.ours.push_back(Ms(t1 - t0) * 1000);
            list.reference.push_back(Ms(t2 - t1) * 1000);
        }
        KillAll(listPool);
    }

#ifdef WINDOW_PROBE_PATH
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* probeErrors = ProbeMessages.c_str();
    for (int round = 0; round < rounds * 3; ++round) {
        manager.ours.push_back(RunProcessMs(WINDOW_PROBE_PATH, "corvane", nullptr, probeErrors));
        manager.reference.push_back(RunProcessMs(WINDOW_PROBE_PATH, "minimal", nullptr, probeErrors));
        managerText.ours.push_back(manager.ours.back());
        managerText.reference.push_back(RunProcessMs(WINDOW_PROBE_PATH, "text", nullptr, probeErrors));
    }
    // Each run measures a few seconds of a manager with 200 workers; with the view open against
    // the same manager with the view closed.
    for (int round = 0; round < std::max(1, rounds / 5); ++round) {
        viewCpu.ours.push_back(RunProcessNumber(WINDOW_PROBE_PATH, "channels", ProbeMessages));
        viewCpu.reference.push_back(RunProcessNumber(WINDOW_PROBE_PATH, "idle", ProbeMessages));
        killStall.ours.push_back(RunProcessNumber(WINDOW_PROBE_PATH, "kill-stall", ProbeMessages));
        killStall.reference.push_back(RunProcessNumber(WINDOW_PROBE_PATH, "idle-stall", ProbeMessages));
    }
#endif
    MeasureControl(rounds, roundTrip, statusProcess, clientsCpu);

    // Clear the progress line.
    std::fprintf(stderr, "\r%40s\r", "");
    std::printf("%s\n%d rounds, medians\n\n", RunDescription().c_str(), rounds);
    std::printf("| figure | ours | reference | ratio | goal |\n|---|---|---|---|---|\n");
    bool zeroReference = false;
    for (Row* row :
         {&start, &filled, &terminate, &terminateAnswered, &list, &memory, &manager, &managerText,
          &seenEnded, &viewCpu, &restarted, &killStall, &roundTrip, &statusProcess, &clientsCpu}) {
        if (row->ours.empty()) continue;
        const double ours = Median(row->ours), reference = Median(row->reference);
        // A reference that measured nothing at all has no ratio; the note below the table says so.
        char ratio[32] = "-";
        if (reference > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", ours / reference);
        zeroReference = zeroReference || reference <= 0;
        std::string goal;
        if (row->absoluteGoal > 0) {
            char text[64];
            std::snprintf(text, sizeof text, "at most %.0f %s%s", row->absoluteGoal, row->unit,
                          ours <= row->absoluteGoal ? "" : " (missed)");
            goal = text;
        } else if (row->goal > 0) {
            char text[64];
            std::snprintf(text, sizeof text, "at most %sx%s", Ratio(row->goal).c_str(),
                          reference > 0 && ours / reference <= row->goal ? "" : " (missed)");
            goal = text;
        }
        if (!goal.empty()) goal += ' ';
        std::printf("| %s | %s | %s | %s | %s|\n", row->figure, Figure(ours, row->unit).c_str(),
                    Figure(reference, row->unit).c_str(), ratio, goal.c_str());
    }
    if (zeroReference) std::printf("\nA ratio is left out (-) where its reference measured 0.\n");
    if (!restarted.ours.empty())
        std::printf(
            "\nThe last 200 restarts were spread over %d distinct 100 ms intervals (goal: at "
            "least 5).\n",
            spreadIntervals);
#ifdef WINDOW_PROBE_PATH
    std::printf("\nThe window probe's own messages (Qt's warnings) are in %s, not in the table.\n",
                probeMessagesShown.c_str());
#endif
    return 0;
}
