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
    // The slot's text as it is now, at most `most` bytes of it.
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

void WaitAllPosted(const BoardView& board) {
    const auto deadline = Clock::now() + 60s;
    while (!AllSlotsPosted(board) && Clock::now() < deadline) {
    }
}

// Waits, looking as fast as it can, until slot `channel` shows `text`.
void WaitForText(const BoardView& board, std::int32_t channel, const std::string& text) {
    const auto deadline = Clock::now() + 10s;
    while (!board.Shows(channel, text) && Clock::now() < deadline) {
    }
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

// The process a process handle (pidfd) of this program refers to, from the kernel's note on it.
int PidOfHandle(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string key; in >> key;) {
        if (key == "Pid:") {
            int pid = 0;
            in >> pid;
            return pid;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

// Where the window probe's standard error goes: Qt's own messages (a missing font, say), kept
// out of the table. Set in main, in the build folder the bench runs in.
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
};

// A windowless manager with its 200 workers, answering on a socket of the bench's own.
class WindowlessManager {
public:
    WindowlessManager() : Socket("/tmp/corvane-bench-" + std::to_string(::getpid()) + ".sock") {
        Pid = StartHelper({CORVANED_PATH, "--control=" + Socket, "--board", Board}, -1, nullptr);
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

// The control socket: a request's round trip against a plain echo over a local socket, a whole
// run of corvanectl status --json against corvane-board --json, and the manager's share of a
// core while ten clients ask for status once a second, against the same manager left alone.
void MeasureControl(int rounds, Row& roundTrip, Row& statusProcess, Row& clientsCpu) {
    WindowlessManager manager;
    if (manager.Pid <= 0) return;
    {
        std::error_code error;
        const auto connection =
            platform::ConnectLocal(manager.Socket, ConnectDeadline(), -1, error);
        if (!error) {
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
            Track(echo);
            ::close(pair[1]);
            const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"version"})";
            for (int i = 0; i < rounds * 100; ++i) {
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
    for (int round = 0; round < rounds; ++round) {
        statusProcess.ours.push_back(RunProcessMs({CORVANECTL_PATH, "status", "--json"}));
        statusProcess.reference.push_back(
            RunProcessMs({CORVANE_BOARD_PATH, "--json", "--board", Board}));
    }
#endif
    // Five seconds alone, then five with ten clients asking once a second.
    const auto alone = CpuSecondsOf(manager.Pid);
    std::this_thread::sleep_for(5s);
    clientsCpu.reference.push_back(100.0 * (CpuSecondsOf(manager.Pid) - alone) / 5.0);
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
void MeasureReexec(int rounds, const BoardView& board, Row& silence, Row& refused) {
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
void MeasureRestartOne(int rounds, const BoardView& board, Row& row) {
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
        auto t0 = Clock::now();
        SignalOne(old, SIGKILL);
        bank.RunUntil(
            [&] {
                const int now = bank.Pool.Channel(channel).Pid;
                return now != 0 && now != old;
            },
            10s);
        WaitForText(board, channel, first);
        row.ours.push_back(Ms(Clock::now() - t0));

        const pid_t ended = worker.Pid;
        t0 = Clock::now();
        SignalOne(ended, SIGKILL);
        ::waitpid(ended, nullptr, 0);
        worker.Start();
        WaitForText(respawnBoard, channel, first);
        row.reference.push_back(Ms(Clock::now() - t0));
        Untrack(ended);
        Track(worker.Pid);
    }
}

// 200 workers killed at once after a good run, from the kills until every slot shows a new
// worker's first text, against a cold start of the same pool until every slot shows a text,
// measured the same way: the pool's loop runs, and the board is read after each of its turns.
void MeasureRestartAll(int rounds, SharedMem& held, const BoardView& board, Row& row) {
    for (int round = 0; round < std::max(1, rounds / 3); ++round) {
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
void MeasureRollingRestart(int rounds, SharedMem& held, const BoardView& board, Row& row) {
    Bank bank;
    bank.Act(command::StartAll{true});
    if (!RunUntilEverySlot(bank, [&](std::int32_t channel) { return board.Posted(channel); }))
        return;
    for (int round = 0; round < std::max(1, rounds / 3); ++round) {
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

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    if (argc > 2 && std::strcmp(argv[1], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[2]));
    // As the managers start: standard descriptors, signals at their defaults, the limit on open
    // files raised. Then the bench's own hold on its children.
    for (const auto& warning : PrepareManager().Warnings)
        std::fprintf(stderr, "corvane_bench: %s\n", warning.c_str());
    Board = "corvane-bench-" + std::to_string(::getpid());
    RespawnBoard = Board + "-respawn";
    std::snprintf(BoardPaths[0], sizeof BoardPaths[0], "/%s", Board.c_str());
    std::snprintf(BoardPaths[1], sizeof BoardPaths[1], "/%s", RespawnBoard.c_str());
    EndChildrenOnSignals();
    // Every program the bench runs posts to, or reads, its board.
    ::setenv(BoardVariable, Board.c_str(), 1);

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
    Row restartOne{
        "one worker killed after a good run: its slot posting again, against a plain "
        "respawn",
        "ms",
        {},
        {},
        1.5,
        10,
        true};
    Row restartAll{
        "200 killed at once after a good run: all posting again, against all 200 "
        "slots filled from a cold start",
        "ms",
        {},
        {},
        1.3};
    Row viewCpu{"manager CPU, 200 workers, channel view open and refreshing", "%", {}, {}, 0, 2};
    Row createStall{"window's longest stall, Create Process pressed while a Kill is pending",
                    "ms",
                    {},
                    {},
                    0,
                    50,
                    true};
    Row killStall{
        "window's longest stall, Kill Process with one worker stopped", "ms", {}, {}, 0, 50, true};
    Row closeStall{
        "window's longest stall, closing the window with 200 workers", "ms", {}, {}, 0, 50, true};
    Row restartStall{"window's longest stall while 200 restart at once", "ms", {}, {}, 0, 50, true};
    Row roundTrip{"control request round trip", "us", {}, {}, 0, 0};
    Row statusProcess{"corvanectl status --json, a whole run", "ms", {}, {}, 1.5};
    Row clientsCpu{"manager CPU, 10 clients asking status once a second", "%", {}, {}, 0, 2};
    Row reexecSilence{
        "longest a slot goes without a new text, the manager run anew meanwhile, "
        "against the same left alone",
        "ms",
        {},
        {},
        0,
        1500,
        true};
    Row reexecRefused{"control connections refused while the manager runs anew, against none",
                      "refused",
                      {},
                      {},
                      0,
                      1,
                      true};
    Row rolling{
        "rolling restart of 200 channels, --max-down 10, against 20 x (start to first "
        "post of 10 workers)",
        "ms",
        {},
        {},
        1.3};

    // The bench holds its board as a worker does, and looks at it through its own mapping.
    SharedMem held(Board, BoardSlots);
    const BoardView board(Board);
    {
        Bank bank;
        if (!bank.Pool.BoardIsOpen()) {
            std::fprintf(stderr, "corvane_bench: %s\n", bank.Pool.BoardError().c_str());
            return 1;
        }
        for (int round = 0; round < rounds; ++round) {
            std::fprintf(stderr, "round %d of %d\r", round + 1, rounds);
            // Ours: the pool with the real worker.
            held.ClearSlots();
            auto t0 = Clock::now();
            bank.Act(command::StartAll{true});
            auto t1 = Clock::now();
            WaitAllPosted(board);
            auto t2 = Clock::now();
            start.ours.push_back(Ms(t1 - t0));
            filled.ours.push_back(Ms(t2 - t0));

            std::vector<pid_t> pids;
            for (std::int32_t i = 0; i < ChannelCount; ++i)
                pids.push_back(bank.Pool.Channel(i).Pid);
            memory.ours.push_back(MeanPss(pids));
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

            // An end as our workers end (SIGTERM held, answered with exit code 0) costs the
            // kernel more than a death by the signal's default action: a wake into the program
            // and an exit of its own. Each has posted, so each holds SIGTERM by the time it is
            // asked.
            held.ClearSlots();
            auto answering = SpawnLoop(ANSWER_CHILD_PATH);
            TrackAll(answering);
            WaitAllPosted(board);
            t0 = Clock::now();
            SignalAndWait(answering);
            terminateAnswered.reference.push_back(Ms(Clock::now() - t0));
            UntrackAll(answering);

            std::vector<pid_t> sleepers;
            for (int i = 0; i < ChannelCount; ++i) {
                char* sargv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
                pid_t pid;
                if (posix_spawnp(&pid, "sleep", nullptr, nullptr, sargv, environ) == 0) {
                    sleepers.push_back(pid);
                    Track(pid);
                }
            }
            // Let each sleeper get past its start-up before its memory is read.
            for (pid_t pid : sleepers) {
                const auto deadline = Clock::now() + 10s;
                for (;;) {
                    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
                    std::string wchan;
                    in >> wchan;
                    if (wchan.find("nanosleep") != std::string::npos || Clock::now() > deadline)
                        break;
                }
            }
            memory.reference.push_back(MeanPss(sleepers));
            SignalAndWait(sleepers);
            UntrackAll(sleepers);
        }
    }

    // An ended worker seen by the core: from the wake of its handle to its state. The reference
    // is the least there is to do then, one waitid.
    {
        Bank bank;
        bank.Act(command::StartAll{true});
        for (int round = 0; round < rounds * 5; ++round) {
            const auto channel = static_cast<std::int32_t>(round % ChannelCount);
            const int pid = bank.Pool.Channel(channel).Pid;
            if (pid <= 0) continue;
            // What its workers wrote so far is read, as a running manager's loop would have.
            bank.RunFor(10ms);
            // The handle of this channel's worker, as the loop watches it.
            std::optional<Watch> handle;
            for (const Watch& watch : bank.Pool.Watches())
                if (PidOfHandle(watch.Fd) == pid) handle = watch;
            if (!handle) continue;
            SignalOne(pid, SIGKILL);
            std::vector<platform::PollEntry> ended{{handle->Fd}};
            platform::Poll(ended, std::nullopt);
            const auto t0 = Clock::now();
            bank.Pool.OnReady(handle->Token, CoreClock::now());
            const auto t1 = Clock::now();
            if (bank.Pool.Channel(channel).State != ChannelState::Ended) continue;
            seenEnded.ours.push_back(Ms(t1 - t0) * 1000);
            bank.Act(command::Start{{channel}});

            pid_t idle;
            char* idleArgv[] = {const_cast<char*>(IDLE_CHILD_PATH), nullptr};
            if (posix_spawn(&idle, IDLE_CHILD_PATH, nullptr, nullptr, idleArgv, environ) != 0)
                continue;
            Track(idle);
            SignalOne(idle, SIGKILL);
            siginfo_t info{};
            ::waitid(P_PID, static_cast<id_t>(idle), &info, WEXITED | WNOWAIT);
            const auto r0 = Clock::now();
            ::waitid(P_PID, static_cast<id_t>(idle), &info, WEXITED);
            seenEnded.reference.push_back(Ms(Clock::now() - r0) * 1000);
            Untrack(idle);
        }
    }

    MeasureRestartOne(rounds, board, restartOne);
    MeasureRestartAll(rounds, held, board, restartAll);
    MeasureRollingRestart(rounds, held, board, rolling);

    // List state, with workers posting.
    {
        Bank bank({}, true);
        bank.Act(command::StartAll{true});
        WaitAllPosted(board);
        for (int round = 0; round < rounds * 20; ++round) {
            auto t0 = Clock::now();
            bank.Act(command::ListState{});
            auto t1 = Clock::now();
            std::string sink;
            for (int i = 0; i < ChannelCount; ++i) sink = held.ReadSlot(i);
            auto t2 = Clock::now();
            list.ours.push_back(Ms(t1 - t0) * 1000);
            list.reference.push_back(Ms(t2 - t1) * 1000);
        }
    }

#ifdef WINDOW_PROBE_PATH
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* probeErrors = ProbeMessages.c_str();
    auto probe = [](const char* mode) {
        return std::vector<std::string>{WINDOW_PROBE_PATH, mode, "--board", Board};
    };
    for (int round = 0; round < rounds * 3; ++round) {
        manager.ours.push_back(RunProcessMs(probe("corvane"), probeErrors));
        manager.reference.push_back(RunProcessMs(probe("minimal"), probeErrors));
        managerText.ours.push_back(manager.ours.back());
        managerText.reference.push_back(RunProcessMs(probe("text"), probeErrors));
    }
    // Each run measures a few seconds of a manager with 200 workers; with the view open against
    // the same manager with the view closed. Each stall against the same window left alone.
    for (int round = 0; round < std::max(1, rounds / 5); ++round) {
        viewCpu.ours.push_back(RunProcessNumber(probe("channels"), ProbeMessages));
        viewCpu.reference.push_back(RunProcessNumber(probe("idle"), ProbeMessages));
        createStall.ours.push_back(RunProcessNumber(probe("stall-create"), ProbeMessages));
        killStall.ours.push_back(RunProcessNumber(probe("stall-kill"), ProbeMessages));
        closeStall.ours.push_back(RunProcessNumber(probe("stall-close"), ProbeMessages));
        restartStall.ours.push_back(RunProcessNumber(probe("stall-restart"), ProbeMessages));
        const double alone = RunProcessNumber(probe("stall-idle"), ProbeMessages);
        for (Row* row : {&createStall, &killStall, &closeStall, &restartStall})
            row->reference.push_back(alone);
    }
#endif
    MeasureControl(rounds, roundTrip, statusProcess, clientsCpu);
    MeasureReexec(rounds, board, reexecSilence, reexecRefused);

    // Clear the progress line.
    std::fprintf(stderr, "\r%40s\r", "");
    std::printf("%s\n%d rounds, medians\n\n", RunDescription().c_str(), rounds);
    std::printf("| figure | ours | reference | ratio | goal |\n|---|---|---|---|---|\n");
    bool zeroReference = false;
    for (Row* row : {&start,         &filled,    &terminate,     &terminateAnswered, &list,
                     &memory,        &manager,   &managerText,   &seenEnded,         &restartOne,
                     &restartAll,    &viewCpu,   &createStall,   &killStall,         &closeStall,
                     &restartStall,  &roundTrip, &statusProcess, &clientsCpu,        &reexecSilence,
                     &reexecRefused, &rolling}) {
        if (row->ours.empty() || row->reference.empty()) continue;
        const double ours = Median(row->ours), reference = Median(row->reference);
        // A reference that measured nothing at all has no ratio; the note below the table says so.
        char ratio[32] = "-";
        if (reference > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", ours / reference);
        zeroReference = zeroReference || reference <= 0;
        std::vector<std::string> goals;
        bool met = true;
        if (row->goal > 0) {
            goals.push_back("at most " + Ratio(row->goal) + "x");
            met = met && reference > 0 && ours / reference <= row->goal;
        }
        if (row->absoluteGoal > 0) {
            char text[64];
            std::snprintf(text, sizeof text, "%s %.0f %s", row->under ? "under" : "at most",
                          row->absoluteGoal, row->unit);
            goals.push_back(text);
            met = met && (row->under ? ours < row->absoluteGoal : ours <= row->absoluteGoal);
        }
        std::string goal;
        for (const auto& each : goals) goal += (goal.empty() ? "" : ", ") + each;
        if (!goal.empty()) goal += met ? " " : " (missed) ";
        std::printf("| %s | %s | %s | %s | %s|\n", row->figure, Figure(ours, row->unit).c_str(),
                    Figure(reference, row->unit).c_str(), ratio, goal.c_str());
    }
    if (zeroReference) std::printf("\nA ratio is left out (-) where its reference measured 0.\n");
#ifdef WINDOW_PROBE_PATH
    std::printf("\nThe window probe's own messages (Qt's warnings) are in %s, not in the table.\n",
                probeMessagesShown.c_str());
#endif
    return 0;
}
