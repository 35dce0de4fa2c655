// Measures the manager core and the worker against what the machine can do at best, in one run,
// and prints one table. Run from the build folder (see scripts/bench).
//
// Everything it starts works on boards of its own (corvane-bench-PID, and corvane-bench-PID-
// respawn for the plain respawns), given to every program it runs with --board and in
// CORVANE_BOARD, and it ends every process it started: the pools' workers through the pools'
// own kill, the rest by itself, and all of them when it is stopped or fails on the way (the
// pools' workers and the managers it starts die with it).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ManagerStart.h"
#include "core/PollLoop.h"
#include "core/WorkerPool.h"
#include "platform/local_socket.h"
#include "platform/poll.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The boards of this run: the pools' and the managers', and the plain respawns'.
std::string Board, RespawnBoard;

// ---------------------------------------------------------------------------------------------
// The processes the bench starts itself (the pools' workers are the pools' own), so that none
// outlives it: a stop signal or a crash kills them all before the bench goes.

constexpr std::size_t MostChildren = 4096;
volatile pid_t Children[MostChildren];
// The boards' paths for shm_unlink, kept where a signal handler can reach them.
char BoardPaths[2][128];

void Track(pid_t pid) {
    if (pid <= 0) return;
    for (volatile pid_t& child : Children)
        if (child == 0) {
            child = pid;
            return;
        }
}

void Untrack(pid_t pid) {
    for (volatile pid_t& child : Children)
        if (child == pid) {
            child = 0;
            return;
        }
}

// Sends `signal` to process `pid`, and to nothing else: a number that is no process (0 or -1, a
// channel without a worker, a start that failed) would reach the bench's whole process group,
// or every process it may signal.
void SignalOne(pid_t pid, int signal) {
    if (pid > 0) ::kill(pid, signal);
}

// The stop signals, and the abort of a failure: few, since every child the pools start puts
// back each signal that has a handler here before it becomes the worker.
constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGABRT};

extern "C" void EndChildrenAndDie(int signal) {
    for (volatile pid_t& child : Children)
        if (child > 0) ::kill(child, SIGKILL);
    for (const char* path : BoardPaths)
        if (path[0] != '\0') ::shm_unlink(path);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void EndChildrenOnSignals() {
    struct sigaction action {};
    action.sa_handler = EndChildrenAndDie;
    sigemptyset(&action.sa_mask);
    for (int signal : EndingSignals) ::sigaction(signal, &action, nullptr);
}

// Waits up to `bound` for `pid` to end, then kills it; reaps it either way.
void Reap(pid_t pid, std::chrono::seconds bound = 30s) {
    if (pid <= 0) return;
    const auto deadline = Clock::now() + bound;
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    Untrack(pid);
}

// Starts `args` for the bench's own use (a manager, the window probe), never timed: it dies with
// the bench however the bench dies. Its standard output goes to `out` (-1: /dev/null), its
// standard error is appended to `errors` (null: the bench's own).
pid_t StartHelper(const std::vector<std::string>& args, int out, const char* errors) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int err =
        errors == nullptr ? -1 : ::open(errors, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int signal : EndingSignals) ::signal(signal, SIG_DFL);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(devNull, 0);
        ::dup2(out >= 0 ? out : devNull, 1);
        if (err >= 0) ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(devNull);
    if (err >= 0) ::close(err);
    Track(pid);
    return pid;
}

// ---------------------------------------------------------------------------------------------

class NullLog : public WorkerLog {
public:
    explicit NullLog(bool keep = false) : Keep(keep) {}
    void Clear() override { Lines.clear(); }
    void Append(const std::string& line) override {
        if (Keep) Lines.push_back(line);
    }
    const bool Keep;
    std::vector<std::string> Lines;
};

// A pool of the bench's own on its board, with the loop that runs it as the windowless manager
// runs its own; its workers are ended as a manager ends them (Kill, then the loop until the
// bank is idle) when it goes, whatever happened on the way.
class Bank {
public:
    explicit Bank(WorkerPool::Setup setup = {}, bool keepLog = false)
        : Log(keepLog), Pool(Log, OnBoard(std::move(setup)), CoreClock::now()) {
        Loop.Add(Pool);
    }
    Bank(const Bank&) = delete;
    Bank& operator=(const Bank&) = delete;
    ~Bank() { End(); }

    Outcome Act(const Command& command) { return Pool.Act(command, Loop.Clock()); }
    // Runs the loop until `done` holds or `bound` passes; false then.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
        return Loop.RunUntil(done, bound);
    }
    void RunFor(std::chrono::milliseconds span) {
        Loop.RunUntil([] { return false; }, span);
    }
    // "Kill Process", and the loop until every worker has ended and the board is empty.
    bool End() {
        if (Pool.Bank() == BankState::Idle) return true;
        if (!Pool.KillPending()) Act(command::KillAll{});
        return RunUntil([&] { return Pool.Bank() == BankState::Idle; }, 30s);
    }

    NullLog Log;
    WorkerPool Pool;
    PollLoop Loop;

private:
    static WorkerPool::Setup OnBoard(WorkerPool::Setup setup) {
        setup.BoardName = Board;
        return setup;
    }
};

// A good run of one second, so that a worker killed after it is restarted at once.
WorkerPool::Setup GoodRunOfASecond() {
    WorkerPool::Setup setup;
    setup.Policy.GoodRun = 1000ms;
    return setup;
}

// How long a connection to a manager may take to be made.
Clock::time_point ConnectDeadline() { return Clock::now() + 20s; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The first text a worker of `channel` posts: cycle 0. A worker that has posted for a second or
// more shows another, so this one is always the new worker's.
std::string FirstText(std::int32_t channel) {
    char text[64];
    std::snprintf(text, sizeof text, *StatusFormat(KindLetter(channel)), channel, 0);
    return text;
}

// The board's memory as the bench looks at it: mapped for reading, its slots read without the
// locks that the board's own readers and writers take, so that the bench's looking, as fast as
// it can, never holds up a worker's post (a writer that finds its slot locked backs off).
// A slot is compared whole, its terminating zero included, so that a post half written never
// passes for the text it will be.
class BoardView {
public:
    explicit BoardView(const std::string& name) {
        const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) return;
        void* mapped = ::mmap(nullptr, Size, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (mapped != MAP_FAILED) Slots = static_cast<const volatile char*>(mapped);
    }
    ~BoardView() {
        if (Slots != nullptr) ::munmap(const_cast<char*>(Slots), Size);
    }
    BoardView(const BoardView&) = delete;
    BoardView& operator=(const BoardView&) = delete;

    bool Posted(std::int32_t channel) const {
        return Slots != nullptr && Slots[static_cast<std::size_t>(channel) * SlotSize] != '\0';
    }
    bool Shows(std::int32_t channel, const std::string& text) const {
        if (Slots == nullptr) return false;
        const volatile char* slot = Slots + static_cast<std::size_t>(channel) * SlotSize;
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (slot[i] != (i < text.size() ? text[i] : '\0')) return false;
        return true;
    }
    // The slot's text as it stands, its first `most` bytes; unlocked, so a post under way may
    // show half written: for telling that a text changed, not what it says.
    std::string Text(std::int32_t channel, std::size_t most = 64) const {
        std::string text;
        if (Slots == nullptr) return text;
        const volatile char* slot = Slots + static_cast<std::size_t>(channel) * SlotSize;
        for (std::size_t i = 0; i < most && slot[i] != '\0'; ++i) text += slot[i];
        return text;
    }

private:
    static constexpr std::size_t Size = static_cast<std::size_t>(BoardSlots) * SlotSize;
    const volatile char* Slots = nullptr;
};

bool AllSlotsPosted(const BoardView& board) {
    for (int i = 0; i < ChannelCount; ++i)
        if (!board.Posted(i)) return false;
    return true;
}

// The looks below spin, and give the processor up between looks: a program just started or
// woken on the looking processor would otherwise wait for the scheduler's next tick (4 ms on
// a kernel of 250 Hz) before it runs, and the figure would be that tick, not the program.
void WaitAllPosted(const BoardView& board) {
    const auto deadline = Clock::now() + 60s;
    while (!AllSlotsPosted(board) && Clock::now() < deadline) std::this_thread::yield();
}

// Waits, looking as fast as it can, until slot `channel` shows `text`.
void WaitForText(const BoardView& board, std::int32_t channel, const std::string& text) {
    const auto deadline = Clock::now() + 10s;
    while (!board.Shows(channel, text) && Clock::now() < deadline) std::this_thread::yield();
}

// Runs the bank's loop, a turn at least every millisecond, until every slot passes `good`
// (slot by slot); false when that did not come within 30 s.
bool RunUntilEverySlot(Bank& bank, const std::function<bool(std::int32_t)>& good) {
    const auto deadline = Clock::now() + 30s;
    for (;;) {
        bool all = true;
        for (std::int32_t i = 0; i < ChannelCount && all; ++i) all = good(i);
        if (all) return true;
        if (Clock::now() >= deadline) return false;
        bank.Loop.RunOnce(CoreClock::now() + 1ms);
    }
}

std::vector<pid_t> SpawnLoop(const char* path) {
    std::vector<pid_t> pids;
    for (int i = 0; i < ChannelCount; ++i) {
        const std::string kind(1, KindLetter(i));
        const std::string channel = std::to_string(i);
        char* argv[] = {const_cast<char*>(path), const_cast<char*>(kind.c_str()),
                        const_cast<char*>(channel.c_str()), nullptr};
        pid_t pid;
        if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) == 0) pids.push_back(pid);
    }
    return pids;
}

void TrackAll(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) Track(pid);
}

void SignalAndWait(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) SignalOne(pid, SIGTERM);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

void UntrackAll(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) Untrack(pid);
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

// The memory of coreutils' sleep, 200 of them, each past its start-up.
double MeanSleeperPss() {
    std::vector<pid_t> sleepers;
    for (int i = 0; i < ChannelCount; ++i) {
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) {
            sleepers.push_back(pid);
            Track(pid);
        }
    }
    for (pid_t pid : sleepers) {
        const auto deadline = Clock::now() + 10s;
        for (;;) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
            std::string wchan;
            in >> wchan;
            if (wchan.find("nanosleep") != std::string::npos || Clock::now() > deadline) break;
        }
    }
    const double pss = MeanPss(sleepers);
    SignalAndWait(sleepers);
    UntrackAll(sleepers);
    return pss;
}

// Where the window probe's standard error goes: Qt's own messages (a missing font, say), kept
// out of the table. Set as the run begins, in the build folder the bench runs in.
std::string ProbeMessages;

// A whole run of `args`, timed from its start to its end; its output goes nowhere (a terminal
// would measure the terminal), its standard error is appended to `errors` when given.
double RunProcessMs(const std::vector<std::string>& args, const char* errors = nullptr) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errors != nullptr)
        posix_spawn_file_actions_addopen(&actions, 2, errors, O_WRONLY | O_APPEND | O_CREAT, 0644);
    const auto start = Clock::now();
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    Track(pid);
    ::waitpid(pid, nullptr, 0);
    const double took = Ms(Clock::now() - start);
    Untrack(pid);
    return took;
}

// Runs `args` and reads the one number it prints; -1 when it printed none within two minutes
// (it is killed then). Its standard error is appended to `errors`.
double RunProcessNumber(const std::vector<std::string>& args, const std::string& errors) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    const pid_t pid = StartHelper(args, ends[1], errors.c_str());
    ::close(ends[1]);
    std::string said;
    const auto deadline = Clock::now() + 120s;
    for (;;) {
        std::vector<platform::PollEntry> entries{{ends[0]}};
        if (platform::Poll(entries, deadline) || !entries[0].Ready) break;
        char chunk[256];
        const ssize_t got = ::read(ends[0], chunk, sizeof chunk);
        if (got <= 0) break;
        said.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    Reap(pid, 60s);
    double value = -1;
    if (std::sscanf(said.c_str(), "%lf", &value) != 1) value = -1;
    return value;
}

struct Row {
    const char* figure;
    const char* unit;
    std::vector<double> ours, reference;
    double goal;              // the ratio to stay within; 0: none
    double absoluteGoal = 0;  // the figure itself (in its unit) to stay within; 0: none
    bool under = false;       // the absolute goal is a bound to stay below, not at
    double marginGoal = 0;    // how far above its reference (in its unit) it may be; 0: none
};

// What every step of the bench is given: the rounds asked for, the board every program of the
// run posts to, held by the bench as a worker holds it and looked at through its own mapping,
// and the table, whose rows are printed in the order the steps added them.
struct Run {
    int Rounds;
    SharedMem& Held;
    const BoardView& Board;
    std::deque<Row>& Rows;
    // A row of the table; it stays where it is while later rows are added.
    Row& Add(Row row) {
        Rows.push_back(std::move(row));
        return Rows.back();
    }
    // A row whose goal is at most `goal` times its reference.
    Row& WithinRatio(const char* figure, const char* unit, double goal) {
        return Add({figure, unit, {}, {}, goal});
    }
    // A row whose goal is the figure itself at most, or with `under` below, `bound`.
    Row& WithinBound(const char* figure, const char* unit, double bound, bool under = false) {
        return Add({figure, unit, {}, {}, 0, bound, under});
    }
    // A row without a goal, beside its reference all the same.
    Row& WithoutGoal(const char* figure, const char* unit) {
        return Add({figure, unit, {}, {}, 0});
    }
};

// A windowless manager with its 200 workers, answering on a socket of the bench's own.
class WindowlessManager {
public:
    explicit WindowlessManager(const std::string& program = CORVANED_PATH)
        : Socket("/tmp/corvane-bench-" + std::to_string(::getpid()) + ".sock") {
        Pid = StartHelper({program, "--control=" + Socket, "--board", Board}, -1, nullptr);
        // Answering, and every worker started.
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            const std::string status = Ask(R"({"jsonrpc":"2.0","id":0,"method":"status"})");
            if (!status.empty() && status.find("\"pid\":null") == std::string::npos) break;
            std::this_thread::sleep_for(10ms);
        }
    }
    ~WindowlessManager() {
        if (Pid <= 0) return;
        // It ends its workers and empties the board on SIGTERM.
        ::kill(Pid, SIGTERM);
        Reap(Pid, 30s);
    }
    // One request on a connection of its own; the reply's line, or "" when there was none.
    std::string Ask(const std::string& request) const {
        std::error_code error;
        const auto connection = platform::ConnectLocal(Socket, ConnectDeadline(), -1, error);
        if (error) return {};
        return RoundTrip(connection.Get(), request);
    }
    // Sends `request` on `fd` and reads the one line that answers it.
    static std::string RoundTrip(int fd, const std::string& request) {
        if (platform::SendAll(fd, request + "\n")) return {};
        std::string reply;
        char chunk[65536];
        while (reply.find('\n') == std::string::npos) {
            std::error_code error;
            const std::size_t got = platform::ReceiveSome(fd, chunk, sizeof chunk, error);
            if (error || got == 0) return {};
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

// The share of a core `pid` uses over the next five seconds.
double CpuShareOverFiveSeconds(pid_t pid) {
    const auto before = CpuSecondsOf(pid);
    std::this_thread::sleep_for(5s);
    return 100.0 * (CpuSecondsOf(pid) - before) / 5.0;
}

// A manager of a folder of its own, whose worker (ChildProcess/Lintack beside it) is a shell
// script that ends by running the real worker: a copy of corvaned, which starts the workers it
// finds beside itself. The folder goes with it.
class ManagerFolder {
public:
    ManagerFolder(const std::string& name, const std::string& script)
        : Folder(std::filesystem::temp_directory_path() /
                 ("corvane-bench-" + std::to_string(::getpid()) + "-" + name)) {
        std::error_code error;
        std::filesystem::remove_all(Folder, error);
        std::filesystem::create_directories(Folder / "ChildProcess", error);
        std::filesystem::copy_file(CORVANED_PATH, Folder / "corvaned", error);
        if (error) return;
        const auto worker = Folder / "ChildProcess" / "Lintack";
        std::ofstream(worker) << "#!/bin/sh\n" << script << "\n";
        std::filesystem::permissions(worker, std::filesystem::perms::owner_all, error);
        if (!error) Program = (Folder / "corvaned").string();
    }
    ~ManagerFolder() {
        std::error_code error;
        std::filesystem::remove_all(Folder, error);
    }
    ManagerFolder(const ManagerFolder&) = delete;
    ManagerFolder& operator=(const ManagerFolder&) = delete;

    // The real worker, as the script runs it; its output goes where the script's goes.
    static std::string RealWorker() {
        return "exec '" + std::filesystem::absolute(WorkerPath).string() + "' \"$@\"";
    }

    const std::filesystem::path Folder;
    std::string Program;  // empty when the folder could not be made
};

// The control socket: a request's round trip against a plain echo over a local socket, a whole
// run of corvanectl status --json against corvane-board --json, and the manager's share of a
// core while ten clients ask for status once a second, against the same manager left alone.
void MeasureControl(Run& run) {
    Row& roundTrip = run.WithoutGoal("control request round trip", "us");
    Row& statusProcess = run.WithinRatio("corvanectl status --json, a whole run", "ms", 1.5);
    Row& clientsCpu =
        run.WithinBound("manager CPU, 10 clients asking status once a second", "%", 2);
    WindowlessManager manager;
    if (manager.Pid <= 0) return;
    {
        std::error_code error;
        const auto connection =
            platform::ConnectLocal(manager.Socket, ConnectDeadline(), -1, error);
        if (!error) {
            const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"version"})";
            for (int i = 0; i < run.Rounds * 100; ++i) {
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
            Track(echo);
            ::close(pair[1]);
            const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"version"})";
            for (int i = 0; i < run.Rounds * 100; ++i) {
                const auto t0 = Clock::now();
                WindowlessManager::RoundTrip(pair[0], line);
                roundTrip.reference.push_back(Ms(Clock::now() - t0) * 1000);
            }
            ::close(pair[0]);
            Reap(echo);
        }
    }
#ifndef CORVANECTL_PATH
    (void)statusProcess;
#else
    ::setenv("CORVANE_CONTROL", manager.Socket.c_str(), 1);
    for (int round = 0; round < run.Rounds; ++round) {
        statusProcess.ours.push_back(RunProcessMs({CORVANECTL_PATH, "status", "--json"}));
        statusProcess.reference.push_back(
            RunProcessMs({CORVANE_BOARD_PATH, "--json", "--board", Board}));
    }
#endif
    // Five seconds alone, then five with ten clients asking once a second.
    clientsCpu.reference.push_back(CpuShareOverFiveSeconds(manager.Pid));
    std::vector<platform::UniqueFd> clients(10);
    for (auto& client : clients) {
        std::error_code error;
        client = platform::ConnectLocal(manager.Socket, ConnectDeadline(), -1, error);
    }
    const auto busy = CpuSecondsOf(manager.Pid);
    for (int second = 0; second < 5; ++second) {
        const auto next = Clock::now() + 1s;
        for (auto& client : clients)
            WindowlessManager::RoundTrip(client.Get(),
                                         R"({"jsonrpc":"2.0","id":2,"method":"status"})");
        std::this_thread::sleep_until(next);
    }
    clientsCpu.ours.push_back(100.0 * (CpuSecondsOf(manager.Pid) - busy) / 5.0);
}

// The workers' output kept by the manager: its share of a core with 200 workers writing a line
// a second each, against the same manager whose workers' output goes to /dev/null; its memory
// with every channel's ring full (1,100 lines of 65 bytes each, the length at which a ring's
// line and byte bounds meet), against the same manager with the rings as a few seconds of
// workers fill them; and corvanectl tail of a full ring's 1,000 lines against corvanectl status
// of the same channel, each a whole run.
void MeasureOutput(Run& run) {
    Row& cpu = run.WithinBound(
        "manager CPU, 200 workers posting, their output kept, against their "
        "output thrown away",
        "%", 2);
    Row& memory = run.WithoutGoal(
        "manager memory (PSS) with every ring full, against rings of a few "
        "lines",
        "MiB");
    memory.marginGoal = 16;
    Row& tail = run.WithinRatio(
        "corvanectl tail 5 -n 1000, a whole run, against corvanectl status 5", "ms", 1.5);
    const ManagerFolder silent("silent", ManagerFolder::RealWorker() + " >/dev/null 2>&1");
    const ManagerFolder filling(
        "filling",
        "seq -f '%05g: a line of the length that costs a ring the most memory: 65' 1 1100\n" +
            ManagerFolder::RealWorker());
    if (silent.Program.empty() || filling.Program.empty()) return;
    for (int round = 0; round < std::max(1, run.Rounds / 5); ++round) {
        {
            WindowlessManager manager;
            if (manager.Pid <= 0) return;
            std::this_thread::sleep_for(1s);
            cpu.ours.push_back(CpuShareOverFiveSeconds(manager.Pid));
            memory.reference.push_back(static_cast<double>(PssKiB(manager.Pid)) / 1024);
        }
        {
            WindowlessManager manager(silent.Program);
            if (manager.Pid <= 0) return;
            std::this_thread::sleep_for(1s);
            cpu.reference.push_back(CpuShareOverFiveSeconds(manager.Pid));
        }
        WindowlessManager manager(filling.Program);
        if (manager.Pid <= 0) return;
        // Each script has written its lines before the worker it becomes posts; the manager
        // reads them as they come.
        std::this_thread::sleep_for(2s);
        memory.ours.push_back(static_cast<double>(PssKiB(manager.Pid)) / 1024);
#ifdef CORVANECTL_PATH
        ::setenv("CORVANE_CONTROL", manager.Socket.c_str(), 1);
        for (int each = 0; each < run.Rounds; ++each) {
            tail.ours.push_back(RunProcessMs({CORVANECTL_PATH, "tail", "5", "-n", "1000"}));
            tail.reference.push_back(RunProcessMs({CORVANECTL_PATH, "status", "5"}));
        }
#else
        (void)tail;
#endif
    }
}

// Nice value the manager gives its workers, which the plain respawn gives its own too.
constexpr int WorkerNice = -10;

// The plain respawn's worker: the same program, for the same channel, with its output on a pipe
// as the manager gives it one, and at the workers' raised priority; posting to the respawn
// board. Started with vfork and exec, and nothing else.
class PlainWorker {
public:
    PlainWorker(std::int32_t channel, char* const* envp)
        : Kind(1, KindLetter(channel)), Number(std::to_string(channel)), Envp(envp) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            Output = ends[0];
            Input = ends[1];
        }
        NullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        Start();
    }
    ~PlainWorker() {
        if (Pid > 0) {
            SignalOne(Pid, SIGTERM);
            Reap(Pid, 10s);
        }
        for (int fd : {Output, Input, NullFd})
            if (fd >= 0) ::close(fd);
    }
    PlainWorker(const PlainWorker&) = delete;
    PlainWorker& operator=(const PlainWorker&) = delete;

    [[gnu::noinline]] void Start() {
        char* argv[] = {const_cast<char*>(WorkerPath.c_str()), Kind.data(), Number.data(), nullptr};
        const pid_t pid = ::vfork();
        if (pid == 0) {
            ::setpriority(PRIO_PROCESS, 0, WorkerNice);
            ::dup2(NullFd, 0);
            ::dup2(Input, 1);
            ::dup2(Input, 2);
            ::execve(argv[0], argv, Envp);
            ::_exit(127);
        }
        Pid = pid;
    }

    pid_t Pid = -1;

private:
    std::string Kind, Number;
    char* const* Envp;
    int Output = -1, Input = -1, NullFd = -1;
};

// One worker killed after a good run, from the kill to the new worker's first text on the board:
// the manager (restart on, a good run of 1 s) against a plain respawn, a loop that waits for the
// same worker's end and starts it again, measured the same way, both with 200 workers running.
void MeasureRestartOne(Run& run) {
    Row& row = run.WithinRatio(
        "one worker killed after a good run: its slot posting again, against a "
        "plain respawn",
        "ms", 1.5);
    row.absoluteGoal = 10;
    row.under = true;
    const int rounds = run.Rounds;
    const BoardView& board = run.Board;
    Bank bank(GoodRunOfASecond());
    bank.Act(command::SetRestart{true});
    bank.Act(command::StartAll{true});
    // Made and held by the bench, as the pool's is, for as long as its workers post to it.
    SharedMem respawnHeld(RespawnBoard, BoardSlots);
    const BoardView respawnBoard(RespawnBoard);
    // The respawn's environment: the bench's own, posting to the respawn board.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "CORVANE_BOARD=", 14) != 0) environment.emplace_back(*entry);
    environment.push_back("CORVANE_BOARD=" + RespawnBoard);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::map<std::int32_t, std::unique_ptr<PlainWorker>> plain;
    auto channelOf = [](int round) {
        return static_cast<std::int32_t>((round * 37 + 5) % ChannelCount);
    };
    for (int round = 0; round < rounds; ++round) {
        auto& worker = plain[channelOf(round)];
        if (worker) continue;
        worker = std::make_unique<PlainWorker>(channelOf(round), envp.data());
        Track(worker->Pid);
    }
    for (int round = 0; round < rounds; ++round) {
        const std::int32_t channel = channelOf(round);
        const std::string first = FirstText(channel);
        PlainWorker& worker = *plain[channel];
        // Both have had a good run and posted more than their first text; the manager's loop has
        // read what its workers wrote meanwhile.
        bank.RunFor(100ms);
        bank.RunUntil(
            [&] {
                const ChannelInfo info = bank.Pool.Channel(channel);
                return info.State == ChannelState::Running &&
                       CoreClock::now() - info.StartedAt >= 1200ms && board.Posted(channel) &&
                       !board.Shows(channel, first) && respawnBoard.Posted(channel) &&
                       !respawnBoard.Shows(channel, first);
            },
            10s);

        const int old = bank.Pool.Channel(channel).Pid;
        if (old <= 0 || worker.Pid <= 0) continue;
        auto restartOurs = [&] {
            const auto t0 = Clock::now();
            SignalOne(old, SIGKILL);
            bank.RunUntil(
                [&] {
                    const int now = bank.Pool.Channel(channel).Pid;
                    return now != 0 && now != old;
                },
                10s);
            WaitForText(board, channel, first);
            row.ours.push_back(Ms(Clock::now() - t0));
        };
        auto respawn = [&] {
            const pid_t ended = worker.Pid;
            const auto t0 = Clock::now();
            SignalOne(ended, SIGKILL);
            ::waitpid(ended, nullptr, 0);
            worker.Start();
            WaitForText(respawnBoard, channel, first);
            row.reference.push_back(Ms(Clock::now() - t0));
            Untrack(ended);
            Track(worker.Pid);
        };
        // Whichever goes second finds the processor awake and the program's pages warm from
        // the first, so each goes first in every other round.
        if (round % 2 == 0) {
            restartOurs();
            respawn();
        } else {
            respawn();
            restartOurs();
        }
    }
}

// 200 workers killed at once after a good run, from the kills until every slot shows a new
// worker's first text, against a cold start of the same pool until every slot shows a text,
// measured the same way: the pool's loop runs, and the board is read after each of its turns.
void MeasureRestartAll(Run& run) {
    Row& row = run.WithinRatio(
        "200 killed at once after a good run: all posting again, against all 200 "
        "slots filled from a cold start",
        "ms", 1.3);
    SharedMem& held = run.Held;
    const BoardView& board = run.Board;
    // A cold start of 200 varies by half from one round to the next on a machine of many
    // processors (where each new process is placed), so this row takes every round.
    for (int round = 0; round < run.Rounds; ++round) {
        Bank bank(GoodRunOfASecond());
        bank.Act(command::SetRestart{true});
        held.ClearSlots();
        auto t0 = Clock::now();
        bank.Act(command::StartAll{true});
        if (!RunUntilEverySlot(bank, [&](std::int32_t channel) { return board.Posted(channel); }))
            continue;
        const double cold = Ms(Clock::now() - t0);
        // A good run for all, each past its first text.
        bank.RunFor(1200ms);
        std::vector<std::string> first;
        for (std::int32_t i = 0; i < ChannelCount; ++i) first.push_back(FirstText(i));
        RunUntilEverySlot(bank, [&](std::int32_t channel) {
            return board.Posted(channel) &&
                   !board.Shows(channel, first[static_cast<std::size_t>(channel)]);
        });
        std::vector<int> pids;
        for (std::int32_t i = 0; i < ChannelCount; ++i) pids.push_back(bank.Pool.Channel(i).Pid);
        t0 = Clock::now();
        for (int pid : pids) SignalOne(pid, SIGKILL);
        if (!RunUntilEverySlot(bank, [&](std::int32_t channel) {
                return board.Shows(channel, first[static_cast<std::size_t>(channel)]);
            }))
            continue;
        row.ours.push_back(Ms(Clock::now() - t0));
        row.reference.push_back(cold);
    }
}

// A rolling restart of all 200 channels, 10 at a time, from the command until the last batch
// has posted, against 20 times what it cannot do without: starting 10 workers until each has
// posted its first text (20 such starts in a row, of the same pool, measured the same way).
void MeasureRollingRestart(Run& run) {
    Row& row = run.WithinRatio(
        "rolling restart of 200 channels, --max-down 10, against 20 x (start to first "
        "post of 10 workers)",
        "ms", 1.3);
    SharedMem& held = run.Held;
    const BoardView& board = run.Board;
    Bank bank;
    bank.Act(command::StartAll{true});
    if (!RunUntilEverySlot(bank, [&](std::int32_t channel) { return board.Posted(channel); }))
        return;
    for (int round = 0; round < std::max(1, run.Rounds / 3); ++round) {
        RolloutRequest request;
        for (std::int32_t i = 0; i < ChannelCount; ++i) request.Channels.push_back(i);
        request.MostDown = 10;
        request.AskedBy = "the bench";
        auto t0 = Clock::now();
        if (!bank.Act(command::RollingRestart{request})) return;
        if (!bank.RunUntil(
                [&] { return bank.Pool.CurrentRollout().State != RolloutState::Renewing; }, 60s) ||
            bank.Pool.CurrentRollout().State != RolloutState::Done)
            return;
        const double rolled = Ms(Clock::now() - t0);

        double starts = 0;
        for (std::int32_t first = 0; first < ChannelCount; first += 10) {
            std::vector<std::int32_t> ten;
            for (std::int32_t c = first; c < first + 10; ++c) ten.push_back(c);
            bank.Act(command::Stop{ten});
            if (!bank.RunUntil(
                    [&] {
                        return std::all_of(ten.begin(), ten.end(), [&](std::int32_t c) {
                            return bank.Pool.Channel(c).Pid == 0;
                        });
                    },
                    10s))
                return;
            for (std::int32_t c : ten) held.WriteSlot(c, "");
            t0 = Clock::now();
            bank.Act(command::Start{ten});
            for (;;) {
                if (std::all_of(ten.begin(), ten.end(),
                                [&](std::int32_t c) { return board.Posted(c); }))
                    break;
                if (Clock::now() - t0 > 10s) return;
                bank.Loop.RunOnce(CoreClock::now() + 1ms);
            }
            starts += Ms(Clock::now() - t0);
        }
        row.ours.push_back(rolled);
        row.reference.push_back(starts);
    }
}

// When and where the bench ran: the date (UTC), the processor's model, the processors online
// and the kernel.
std::string RunDescription() {
    char date[64] = "unknown date";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (::gmtime_r(&now, &utc) != nullptr)
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &utc);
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
    const std::string kernel = ::uname(&system) == 0
                                   ? std::string(system.sysname) + " " + system.release
                                   : "unknown kernel";
    return std::string(date) + ", " + model + ", " + std::to_string(cores) +
           (cores == 1 ? " core" : " cores") + ", " + kernel;
}

// A figure in its unit: shares of a core with two decimals, so that a nearly idle reference
// still reads as more than nothing, and so are figures below 10.
std::string Figure(double value, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof text,
                  std::strcmp(unit, "%") == 0 || value < 10 ? "%.2f %s" : "%.1f %s", value, unit);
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

// Start all, all slots filled, terminate and the workers' memory, round by round against the
// machine's limits: plain spawn loops of minimal static programs, and coreutils' sleep.
void MeasureSpawns(Run& run) {
    Row& start = run.WithinRatio("start all 200", "ms", 1.1);
    Row& filled = run.WithinRatio("all 200 slots filled", "ms", 1.1);
    // A worker ends with exit code 0, so it holds SIGTERM and answers it with an exit of its own,
    // which costs more than the death by the signal's default action of this reference: the
    // goal leaves room for it. The row after it measures against programs that end as ours do.
    Row& terminate = run.WithinRatio("terminate all and reaped", "ms", 1.25);
    Row& terminateAnswered = run.WithinRatio(
        "terminate all and reaped, against programs that end with 0 on SIGTERM", "ms", 1.1);
    Row& memory = run.WithinRatio("worker memory (PSS)", "KiB", 1.0);
    SharedMem& held = run.Held;
    const BoardView& board = run.Board;
    Bank bank;
    for (int round = 0; round < run.Rounds; ++round) {
        std::fprintf(stderr, "round %d of %d\r", round + 1, run.Rounds);
        // Ours: the pool with the real worker.
        held.ClearSlots();
        auto t0 = Clock::now();
        bank.Act(command::StartAll{true});
        auto t1 = Clock::now();
        WaitAllPosted(board);
        auto t2 = Clock::now();
        start.ours.push_back(Ms(t1 - t0));
        filled.ours.push_back(Ms(t2 - t0));

        // What the workers wrote so far is read, as a running manager's loop would have.
        bank.RunFor(50ms);

        t0 = Clock::now();
        bank.End();
        t1 = Clock::now();
        terminate.ours.push_back(Ms(t1 - t0));
        terminateAnswered.ours.push_back(terminate.ours.back());

        // The machine's limits: a plain spawn loop of minimal static programs.
        held.ClearSlots();
        t0 = Clock::now();
        auto idle = SpawnLoop(IDLE_CHILD_PATH);
        t1 = Clock::now();
        TrackAll(idle);
        start.reference.push_back(Ms(t1 - t0));
        t0 = Clock::now();
        SignalAndWait(idle);
        t1 = Clock::now();
        UntrackAll(idle);
        terminate.reference.push_back(Ms(t1 - t0));

        t0 = Clock::now();
        auto posting = SpawnLoop(POST_CHILD_PATH);
        WaitAllPosted(board);
        t1 = Clock::now();
        TrackAll(posting);
        filled.reference.push_back(Ms(t1 - t0));
        SignalAndWait(posting);
        UntrackAll(posting);

        // An end as our workers end (SIGTERM held, answered with exit code 0) costs the kernel
        // more than a death by the signal's default action: a wake into the program and an exit
        // of its own. Each has posted, so each holds SIGTERM by the time it is asked.
        held.ClearSlots();
        auto answering = SpawnLoop(ANSWER_CHILD_PATH);
        TrackAll(answering);
        WaitAllPosted(board);
        t0 = Clock::now();
        SignalAndWait(answering);
        terminateAnswered.reference.push_back(Ms(Clock::now() - t0));
        UntrackAll(answering);

        memory.reference.push_back(MeanSleeperPss());

        // The workers' memory, of a bank of its own: reading a process's /proc files leaves
        // entries that its reaping must drop, which would be charged to the terminate above.
        held.ClearSlots();
        bank.Act(command::StartAll{true});
        WaitAllPosted(board);
        std::vector<pid_t> pids;
        for (std::int32_t i = 0; i < ChannelCount; ++i) pids.push_back(bank.Pool.Channel(i).Pid);
        memory.ours.push_back(MeanPss(pids));
        bank.End();
    }
}

// List state, with workers posting, against the 200 board reads of the plain way.
void MeasureList(Run& run) {
    Row& list = run.WithinRatio("list state", "us", 1.5);
    Bank bank({}, true);
    bank.Act(command::StartAll{true});
    WaitAllPosted(run.Board);
    for (int round = 0; round < run.Rounds * 20; ++round) {
        auto t0 = Clock::now();
        bank.Act(command::ListState{});
        auto t1 = Clock::now();
        std::string sink;
        for (int i = 0; i < ChannelCount; ++i) sink = run.Held.ReadSlot(i);
        auto t2 = Clock::now();
        list.ours.push_back(Ms(t1 - t0) * 1000);
        list.reference.push_back(Ms(t2 - t1) * 1000);
    }
}

// An ended worker seen by the core, its loop running as a manager's runs: from the wake of the
// workers' ends (the set of their handles turning readable) to the channel shown as ended. The
// reference is the least there is to do then, one waitid. `flooding`: a channel whose worker
// writes as fast as it can meanwhile, never the one ended.
void MeasureEnds(Run& run, Row& row, std::optional<std::int32_t> flooding) {
    WorkerPool::Setup setup;
    if (flooding) {
        const Launcher workers = WorkerLauncher({}, Board);
        setup.Launch = [workers, flooding](const LaunchRequest& request) {
            if (request.Channel != *flooding) return workers(request);
            return StartWorker("/usr/bin/yes", "a flood of output", request.HideConsole,
                               request.OutputFd);
        };
    }
    Bank bank(std::move(setup));
    bank.Act(command::StartAll{true});
    for (int round = 0; round < run.Rounds * 5; ++round) {
        const auto channel = static_cast<std::int32_t>(round % ChannelCount);
        if (channel == flooding) continue;
        const int pid = bank.Pool.Channel(channel).Pid;
        if (pid <= 0) continue;
        // What its workers wrote so far is read, as a running manager's loop would have.
        bank.RunFor(10ms);
        std::optional<Watch> ends;
        for (const Watch& watch : bank.Pool.Watches())
            if (watch.Token == WorkerProcesses::EndsToken) ends = watch;
        if (!ends) continue;
        SignalOne(pid, SIGKILL);
        std::vector<platform::PollEntry> ended{{ends->Fd}};
        platform::Poll(ended, Clock::now() + 10s);
        const auto t0 = Clock::now();
        const bool seen = bank.RunUntil(
            [&] { return bank.Pool.Channel(channel).State == ChannelState::Ended; }, 10s);
        const auto t1 = Clock::now();
        if (!seen) continue;
        row.ours.push_back(Ms(t1 - t0) * 1000);
        bank.Act(command::Start{{channel}});

        pid_t idle;
        char* idleArgv[] = {const_cast<char*>(IDLE_CHILD_PATH), nullptr};
        if (posix_spawn(&idle, IDLE_CHILD_PATH, nullptr, nullptr, idleArgv, environ) != 0) continue;
        Track(idle);
        SignalOne(idle, SIGKILL);
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(idle), &info, WEXITED | WNOWAIT);
        const auto r0 = Clock::now();
        ::waitid(P_PID, static_cast<id_t>(idle), &info, WEXITED);
        row.reference.push_back(Ms(Clock::now() - r0) * 1000);
        Untrack(idle);
    }
}

void MeasureEnded(Run& run) {
    Row& row = run.WithinBound("ended worker shown as ended, from its handle turning readable",
                               "us", 20000);
    MeasureEnds(run, row, std::nullopt);
}

void MeasureEndedWhileFlooding(Run& run) {
    Row& row = run.WithinBound(
        "ended worker shown as ended, from its handle turning readable, with "
        "another channel's worker flooding its output",
        "us", 20000);
    MeasureEnds(run, row, 3);
}

#ifdef WINDOW_PROBE_PATH
// The window probe in `mode`, on the bench's board, its messages kept out of the table.
std::vector<std::string> Probe(const char* mode) {
    return {WINDOW_PROBE_PATH, mode, "--board", Board};
}

// A whole start of the window, against a bare Qt window and one with a captioned button and a
// memo.
void MeasureWindowStart(Run& run) {
    Row& manager = run.WithinRatio("manager start", "ms", 1.2);
    Row& managerText = run.WithinRatio("manager start, against a window with text", "ms", 1.2);
    const char* errors = ProbeMessages.c_str();
    for (int round = 0; round < run.Rounds * 3; ++round) {
        manager.ours.push_back(RunProcessMs(Probe("corvane"), errors));
        manager.reference.push_back(RunProcessMs(Probe("minimal"), errors));
        managerText.ours.push_back(manager.ours.back());
        managerText.reference.push_back(RunProcessMs(Probe("text"), errors));
    }
}

// A few seconds of the window with 200 workers, the Channels window open, against the same
// window with it closed.
void MeasureWindowCpu(Run& run) {
    Row& viewCpu =
        run.WithinBound("manager CPU, 200 workers, channel view open and refreshing", "%", 2);
    for (int round = 0; round < std::max(1, run.Rounds / 5); ++round) {
        viewCpu.ours.push_back(RunProcessNumber(Probe("channels"), ProbeMessages));
        viewCpu.reference.push_back(RunProcessNumber(Probe("idle"), ProbeMessages));
    }
}

// The window's longest stall for each act, against the same window left alone.
void MeasureWindowStalls(Run& run) {
    const std::pair<const char*, const char*> acts[] = {
        {"stall-create", "window's longest stall, Create Process pressed while a Kill is pending"},
        {"stall-kill", "window's longest stall, Kill Process with one worker stopped"},
        {"stall-close", "window's longest stall, closing the window with 200 workers"},
        {"stall-restart", "window's longest stall while 200 restart at once"},
    };
    std::vector<Row*> rows;
    for (const auto& [mode, figure] : acts)
        rows.push_back(&run.WithinBound(figure, "ms", 50, true));
    for (int round = 0; round < std::max(1, run.Rounds / 5); ++round) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i]->ours.push_back(RunProcessNumber(Probe(acts[i].first), ProbeMessages));
        const double alone = RunProcessNumber(Probe("stall-idle"), ProbeMessages);
        for (Row* row : rows) row->reference.push_back(alone);
    }
}
#endif

// The longest any slot of `board` goes without a new text over `span`, looked at every
// millisecond, while `meanwhile` runs beside on a thread of its own.
double LongestSilenceMs(const BoardView& board, Clock::duration span,
                        const std::function<void()>& meanwhile) {
    std::vector<std::string> texts(ChannelCount);
    std::vector<Clock::time_point> since(ChannelCount, Clock::now());
    for (std::int32_t i = 0; i < ChannelCount; ++i)
        texts[static_cast<std::size_t>(i)] = board.Text(i);
    std::thread beside(meanwhile);
    const auto end = Clock::now() + span;
    Clock::duration longest{};
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        for (std::int32_t i = 0; i < ChannelCount; ++i) {
            const auto slot = static_cast<std::size_t>(i);
            longest = std::max(longest, now - since[slot]);
            if (std::string text = board.Text(i); text != texts[slot]) {
                texts[slot] = std::move(text);
                since[slot] = now;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    beside.join();
    return Ms(longest);
}

// A manager running its program anew (corvanectl reexec): the longest any slot goes without a
// new text over a stretch of 3 s with a reexec in its middle, against the same stretch left
// alone; and the connections refused meanwhile to a client that connects over and over, against
// the same client over the stretch left alone.
void MeasureReexec(Run& run) {
    Row& silence = run.WithinBound(
        "longest a slot goes without a new text, the manager run anew meanwhile, against the "
        "same left alone",
        "ms", 1500, true);
    Row& refused =
        run.WithinBound("control connections refused while the manager runs anew, against none",
                        "refused", 1, true);
    const BoardView& board = run.Board;
    const int rounds = run.Rounds;
    WindowlessManager manager;
    if (manager.Pid <= 0) return;
    WaitAllPosted(board);
    const std::string reexec = R"({"jsonrpc":"2.0","id":9,"method":"reexec"})";
    for (int round = 0; round < std::max(1, rounds / 5); ++round) {
        for (const bool again : {false, true}) {
            std::atomic<bool> done{false};
            std::atomic<int> turnedAway{0};
            const double longest = LongestSilenceMs(board, 3s, [&] {
                std::thread client([&] {
                    while (!done) {
                        std::error_code error;
                        platform::ConnectLocal(manager.Socket, ConnectDeadline(), -1, error);
                        if (error) ++turnedAway;
                    }
                });
                std::this_thread::sleep_for(1s);
                if (again && manager.Ask(reexec).find("\"result\"") == std::string::npos)
                    std::fprintf(stderr, "corvane_bench: the manager did not run anew\n");
                std::this_thread::sleep_for(1s);
                done = true;
                client.join();
            });
            (again ? silence.ours : silence.reference).push_back(longest);
            (again ? refused.ours : refused.reference).push_back(turnedAway);
        }
    }
}

// The bench's steps, in the order they run; each adds its rows to the table and measures them.
// A new row is a function of Run& and a line here.
struct Step {
    const char* Name;  // for --only
    void (*Measure)(Run&);
};
const Step Steps[] = {
    {"spawn", MeasureSpawns},
    {"list", MeasureList},
    {"ended", MeasureEnded},
    {"ended-flooding", MeasureEndedWhileFlooding},
    {"restart-one", MeasureRestartOne},
    {"restart-all", MeasureRestartAll},
    {"rolling", MeasureRollingRestart},
#ifdef WINDOW_PROBE_PATH
    {"window-start", MeasureWindowStart},
    {"window-cpu", MeasureWindowCpu},
#endif
    {"output", MeasureOutput},
#ifdef WINDOW_PROBE_PATH
    {"window-stalls", MeasureWindowStalls},
#endif
    {"control", MeasureControl},
    {"reexec", MeasureReexec},
};

struct Options {
    int Rounds = 15;
    std::vector<std::string> Only;  // step names; empty: all
};

std::optional<Options> ReadOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            options.Rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--only" && i + 1 < argc) {
            std::stringstream names(argv[++i]);
            for (std::string name; std::getline(names, name, ',');) options.Only.push_back(name);
        } else {
            std::string steps;
            for (const Step& step : Steps) steps += std::string(" ") + step.Name;
            std::fprintf(stderr,
                         "usage: corvane_bench [--rounds N] [--only STEP[,STEP...]]\nsteps:%s\n",
                         steps.c_str());
            return std::nullopt;
        }
    }
    return options;
}

// As the managers start: standard descriptors, signals at their defaults, the limit on open
// files raised. Then the run's boards, and the bench's own hold on its children.
void PrepareRun() {
    for (const auto& warning : PrepareManager().Warnings)
        std::fprintf(stderr, "corvane_bench: %s\n", warning.c_str());
    Board = "corvane-bench-" + std::to_string(::getpid());
    RespawnBoard = Board + "-respawn";
    std::snprintf(BoardPaths[0], sizeof BoardPaths[0], "/%s", Board.c_str());
    std::snprintf(BoardPaths[1], sizeof BoardPaths[1], "/%s", RespawnBoard.c_str());
    EndChildrenOnSignals();
    // Every program the bench runs posts to, or reads, its board.
    ::setenv(BoardVariable, Board.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The window probe's messages go to a file of this run in the build folder it runs in
    // (build/bench, from scripts/bench).
    std::error_code noFolder;
    ProbeMessages = (std::filesystem::current_path(noFolder) / "window-probe.log").string();
    std::ofstream{ProbeMessages, std::ios::trunc};
}

// The probe's messages as the note below the table names them.
std::string ProbeMessagesShown() {
    const std::filesystem::path path(ProbeMessages);
    const auto folder = path.parent_path();
    return folder.filename() == "bench" && folder.parent_path().filename() == "build"
               ? "build/bench/window-probe.log"
               : ProbeMessages;
}

// One row of the table: the medians, their ratio, and the goals, each said met or missed.
void PrintRow(const Row& row, bool& zeroReference) {
    const double ours = Median(row.ours), reference = Median(row.reference);
    // A reference that measured nothing at all has no ratio; the note below the table says so.
    char ratio[32] = "-";
    if (reference > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", ours / reference);
    zeroReference = zeroReference || reference <= 0;
    std::vector<std::string> goals;
    bool met = true;
    if (row.goal > 0) {
        goals.push_back("at most " + Ratio(row.goal) + "x");
        met = met && reference > 0 && ours / reference <= row.goal;
    }
    if (row.absoluteGoal > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "%s %.0f %s", row.under ? "under" : "at most",
                      row.absoluteGoal, row.unit);
        goals.push_back(text);
        met = met && (row.under ? ours < row.absoluteGoal : ours <= row.absoluteGoal);
    }
    if (row.marginGoal > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "at most +%.0f %s", row.marginGoal, row.unit);
        goals.push_back(text);
        met = met && ours - reference <= row.marginGoal;
    }
    std::string goal;
    for (const auto& each : goals) goal += (goal.empty() ? "" : ", ") + each;
    if (!goal.empty()) goal += met ? " " : " (missed) ";
    std::printf("| %s | %s | %s | %s | %s|\n", row.figure, Figure(ours, row.unit).c_str(),
                Figure(reference, row.unit).c_str(), ratio, goal.c_str());
}

void PrintTable(const std::deque<Row>& rows, int rounds) {
    // Clear the progress line.
    std::fprintf(stderr, "\r%40s\r", "");
    std::printf("%s\n%d rounds, medians\n\n", RunDescription().c_str(), rounds);
    std::printf("| figure | ours | reference | ratio | goal |\n|---|---|---|---|---|\n");
    bool zeroReference = false;
    for (const Row& row : rows)
        if (!row.ours.empty() && !row.reference.empty()) PrintRow(row, zeroReference);
    if (zeroReference) std::printf("\nA ratio is left out (-) where its reference measured 0.\n");
#ifdef WINDOW_PROBE_PATH
    std::printf("\nThe window probe's own messages (Qt's warnings) are in %s, not in the table.\n",
                ProbeMessagesShown().c_str());
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = ReadOptions(argc, argv);
    if (!options) return 2;
    PrepareRun();
    // The bench holds its board as a worker does, and looks at it through its own mapping.
    SharedMem held(Board, BoardSlots);
    const BoardView board(Board);
    {
        Bank bank;
        if (!bank.Pool.BoardIsOpen()) {
            std::fprintf(stderr, "corvane_bench: %s\n", bank.Pool.BoardError().c_str());
            return 1;
        }
    }
    std::deque<Row> rows;
    Run run{options->Rounds, held, board, rows};
    for (const Step& step : Steps)
        if (options->Only.empty() ||
            std::find(options->Only.begin(), options->Only.end(), step.Name) != options->Only.end())
            step.Measure(run);
    PrintTable(rows, options->Rounds);
    return 0;
}
