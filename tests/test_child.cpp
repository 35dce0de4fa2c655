// The one child the tests start where a real worker or manager will not do. Modes:
//   hold NAME SLOT TEXT  open the board, write TEXT to SLOT (unless SLOT < 0), report, stay
//   race NAME            wait for standard input to end, then open, report, stay
//   hammer NAME SLOT     rewrite SLOT with two texts of different lengths as fast as possible
//   stall NAME SLOT|all  hold SLOT's lock (or every slot's) as a writer would, and stay
//   sprint NAME SLOT     post SLOT's status texts as fast as possible, as a worker that is
//                        restarted every few hundred cycles would: a rising count, back to 0
//   post NAME KIND N     a worker of channel N on board NAME: its status text once a second,
//                        ended by SIGTERM with code 0
// Run by the name Lintack (a link ChildProcess/Lintack to it, beside a manager), with KIND N as a
// manager starts its workers, it is a worker of mode post on the board CORVANE_BOARD names.
//   churn NAME N         open and close the board N times, and say how often what was opened
//                        was not (or no longer) the board its name refers to
//   stubborn NAME N      a worker that will not end when asked: ignores SIGTERM, posts
//                        "stubborn N" once, and waits to be killed
//   silent NAME N        a worker that never posts: holds the board, and ends by SIGTERM with
//                        code 0
//   exit CODE            ends at once with CODE, as a program that cannot do its work
//   start-as HOW PROGRAM ARGS...
//                        run PROGRAM the way some starters leave a program's signals: HOW is
//                        sigchld-ignored, sigterm-ignored, sigpipe-ignored or all-blocked
//   late PROGRAM SCRIPT ARGS...
//                        as a script's interpreter (#!/usr/bin/env -S test_child late PROGRAM):
//                        a program slow to start, which after a second runs PROGRAM with the
//                        script's ARGS in its place, with the signals and descriptors it was given
//   ask SOCKET LINE      connects to SOCKET, sends LINE and prints what comes back until the
//                        manager closes the connection or a second passes without a word
//   pool-host [hidden|shown|consoles]
//                        a manager core without a window: starts all workers from the current
//                        folder, prints the log's lines ("log: ..."), each worker's process
//                        number (-1 where none started) and "started"; SIGUSR1 is the
//                        operator's "Kill Process", after which it prints "killed" and stays.
//                        "shown" sends the workers' output to this program's; "consoles" to a
//                        pipe of its own each that nobody reads, as the window's consoles do
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/ChannelPlan.h"
#include "board/Unitsharedmem.h"
#include "platform/shared_segment.h"
#include "platform/signals.h"
#ifdef TEST_CHILD_WITH_CORE
#include <poll.h>
#include <sys/signalfd.h>

#include "core/PollLoop.h"
#include "core/WorkerPool.h"
#include "platform/descriptors.h"
#include "platform/local_socket.h"
#endif

namespace {

[[noreturn]] void Stay() {
    for (;;) ::pause();
}

void Report(const SharedMem& board) {
    std::printf("created=%d open=%d%s%s\n", board.WasCreated() ? 1 : 0, board.IsOpen() ? 1 : 0,
                board.IsOpen() ? "" : " error=", board.Error().c_str());
    std::fflush(stdout);
}

// Sets up the signal state `how` names; false for a name it does not know.
bool LeaveSignals(const std::string& how) {
    if (how == "sigchld-ignored") return ::signal(SIGCHLD, SIG_IGN) != SIG_ERR;
    if (how == "sigterm-ignored") return ::signal(SIGTERM, SIG_IGN) != SIG_ERR;
    if (how == "sigpipe-ignored") return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    if (how == "all-blocked") {
        sigset_t all;
        sigfillset(&all);
        return ::sigprocmask(SIG_BLOCK, &all, nullptr) == 0;
    }
    return false;
}

#ifdef TEST_CHILD_WITH_CORE
class PrintedLog : public WorkerLog {
public:
    void Clear() override {}
    void Append(const std::string& line) override { std::printf("log: %s\n", line.c_str()); }
};

class PipeConsoles : public WorkerConsoles {
public:
    void ShowConsole(std::int32_t, const std::string&) override { ++Shown; }
    int Shown = 0;
};

int Ask(const std::string& socket, const std::string& line) {
    std::error_code error;
    const auto connection = platform::ConnectLocal(
        socket, std::chrono::steady_clock::now() + std::chrono::seconds(20), -1, error);
    if (error) {
        std::printf("connect: %s\n", error.message().c_str());
        return 1;
    }
    // A manager that refuses the client closes at once: the send may fail, the answer is there.
    platform::SendAll(connection.Get(), line + "\n");
    for (;;) {
        pollfd ready{connection.Get(), POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) return 0;
        char chunk[65536];
        const std::size_t got = platform::ReceiveSome(connection.Get(), chunk, sizeof chunk, error);
        if (error || got == 0) return 0;
        std::fwrite(chunk, 1, got, stdout);
        std::fflush(stdout);
    }
}

// The operator's "Kill Process", brought by SIGUSR1 as an event of the loop, as a click is one in
// the window's: held from the moment this is made, and taken through a signalfd the loop watches.
class KillRequests final : public Driven {
public:
    explicit KillRequests(std::function<void()> requested) : Requested(std::move(requested)) {
        sigset_t kill;
        sigemptyset(&kill);
        sigaddset(&kill, SIGUSR1);
        sigprocmask(SIG_BLOCK, &kill, nullptr);
        Fd = ::signalfd(-1, &kill, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~KillRequests() { ::close(Fd); }
    bool Ready() const { return Fd >= 0; }

    std::vector<Watch> Watches() const override { return {{Fd, 0}}; }
    std::uint64_t WatchGeneration() const override { return 0; }
    std::optional<CoreClock::time_point> Deadline() const override { return std::nullopt; }
    void OnReady(std::uint64_t, CoreClock::time_point) override {
        signalfd_siginfo taken;
        while (::read(Fd, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) Requested();
    }
    void OnTimer(CoreClock::time_point) override {}

private:
    std::function<void()> Requested;
    int Fd = -1;
};

int PoolHost(const std::string& how) {
    platform::RaiseDescriptorLimit();
    static PrintedLog log;
    static PipeConsoles consoles;
    WorkerPool::Setup setup;
    if (how == "consoles") setup.Consoles = &consoles;
    PollLoop loop;
    auto* pool = new WorkerPool(log, setup, loop.Clock());
    loop.Add(*pool);
    pool->Act(command::StartAll{how == "hidden"}, loop.Clock());
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        const int pid = pool->Channel(i).Pid;
        std::printf("%d\n", pid != 0 ? pid : -1);
    }
    // Held only now, so that the workers started above do not inherit it held.
    KillRequests kills([&] { pool->Act(command::KillAll{}, loop.Clock()); });
    if (!kills.Ready()) return 1;
    loop.Add(kills);
    const Connection told = pool->Events.KillFinished.Connect([] {
        std::printf("killed\n");
        std::fflush(stdout);
    });
    std::printf("started\n");
    std::fflush(stdout);
    for (;;)
        if (loop.RunOnce()) return 1;
}
#endif

// Posts channel `channel`'s status texts of kind `kind` to the board `name` once a second until
// SIGTERM, which ends it at once with code 0.
int Post(const std::string& name, const char* kind, int channel) {
    static platform::StopSignals requests;
    requests.Hold(platform::StopSignals::Requests::Terminate);
    static SharedMem board(name, BoardSlots);
    const auto format = StatusFormat(kind[0]);
    if (!format || !board.IsOpen()) return 1;
    for (int cycle = 0;; ++cycle) {
        char text[64];
        std::snprintf(text, sizeof text, *format, channel, cycle);
        board.WriteSlot(channel, text);
        // Ended at once, as the worker ends: 200 of them finishing a program's exit (and the
        // leak check of a sanitizer build) would make a terminate slow to watch.
        std::error_code error;
        const int request = requests.WaitFor(std::chrono::seconds(1), error);
        if (request != 0) {
            board.Release();
            std::_Exit(0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string called = argv[0];
    if (argc == 3 && called.substr(called.rfind('/') + 1) == "Lintack")
        return Post(BoardNameInUse(), argv[1], std::atoi(argv[2]));
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    if (mode == "start-as") {
        if (argc < 4 || !LeaveSignals(argv[2])) return 64;
        ::execv(argv[3], argv + 3);
        std::perror(argv[3]);
        return 127;
    }
    if (mode == "late") {
        if (argc < 4) return 64;
        struct timespec second {
            1, 0
        };
        while (::nanosleep(&second, &second) != 0) {
        }
        std::vector<char*> args{argv[2]};
        args.insert(args.end(), argv + 4, argv + argc);
        args.push_back(nullptr);
        ::execv(argv[2], args.data());
        std::perror(argv[2]);
        return 127;
    }
#ifdef TEST_CHILD_WITH_CORE
    if (mode == "pool-host") return PoolHost(argc > 2 ? argv[2] : "hidden");
    if (mode == "ask" && argc == 4) return Ask(argv[2], argv[3]);
#endif
    if (argc < 3) return 64;
    const std::string name = argv[2];
    if (mode == "hold" && argc == 5) {
        auto* board = new SharedMem(name, BoardSlots);
        const int slot = std::atoi(argv[3]);
        if (slot >= 0) board->WriteSlot(slot, argv[4]);
        Report(*board);
        Stay();
    }
    if (mode == "race") {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        auto* board = new SharedMem(name, BoardSlots);
        Report(*board);
        Stay();
    }
    if (mode == "hammer" && argc == 4) {
        auto* board = new SharedMem(name, BoardSlots);
        const int slot = std::atoi(argv[3]);
        const std::string longText(400, 'L');
        const std::string shortText(37, 's');
        std::printf("ready\n");
        std::fflush(stdout);
        for (unsigned long i = 0;; ++i) board->WriteSlot(slot, (i & 1) ? longText : shortText);
    }
    if (mode == "sprint" && argc == 4) {
        auto* board = new SharedMem(name, BoardSlots);
        const int slot = std::atoi(argv[3]);
        std::printf("ready\n");
        std::fflush(stdout);
        char text[64];
        std::srand(static_cast<unsigned>(::getpid()));
        for (;;) {
            // A restart writes a short "....0" over a longer text: a torn read would show the
            // new start with the old digits behind it.
            const int last = 10 + std::rand() % 300;
            for (int count = 0; count <= last; ++count) {
                std::snprintf(text, sizeof text, "[CH %03d]%s Wait....%d", slot,
                              slot < 100 ? "ARS" : "FAX", count);
                board->WriteSlot(slot, text);
                sched_yield();
            }
        }
    }
    if (mode == "stall" && argc == 4) {
        // One slot, or with "all" every slot, held until the child is killed.
        std::error_code error;
        auto opened = platform::OpenSegment(name, std::size_t{BoardSlots} * SlotSize, error);
        const bool all = std::strcmp(argv[3], "all") == 0;
        auto lock = platform::RangeLock::Acquire(
            opened.fd.Get(), all ? 0 : std::atoi(argv[3]) * SlotSize,
            all ? BoardSlots * SlotSize : SlotSize, true, std::chrono::seconds(5), error);
        std::printf(lock ? "holding\n" : "failed\n");
        std::fflush(stdout);
        Stay();
    }
    if (mode == "post" && argc == 5) return Post(name, argv[3], std::atoi(argv[4]));
    if (mode == "churn" && argc == 4) {
        // Opens and closes the board again and again, beside others that do the same: whoever
        // holds it must be on the board its name refers to, however an open meets a close.
        const int rounds = std::atoi(argv[3]);
        int moved = 0, made = 0;
        for (int round = 0; round < rounds; ++round) {
            SharedMem board(name, BoardSlots);
            if (!board.IsOpen()) {
                std::printf("failed %s\n", board.Error().c_str());
                return 1;
            }
            made += board.WasCreated() ? 1 : 0;
            moved += board.ReopenIfReplaced() ? 1 : 0;
            board.WriteSlot(round % BoardSlots, "churn");
            moved += board.ReopenIfReplaced() ? 1 : 0;
        }
        std::printf("moved=%d made=%d\n", moved, made);
        return 0;
    }
    if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
    if (mode == "silent" && argc == 4) {
        static platform::StopSignals requests;
        requests.Hold(platform::StopSignals::Requests::Terminate);
        static SharedMem board(name, BoardSlots);
        for (;;) {
            std::error_code error;
            const int request = requests.WaitFor(std::chrono::seconds(60), error);
            if (request != 0) {
                board.Release();
                std::_Exit(0);
            }
        }
    }
    if (mode == "stubborn" && argc == 4) {
        ::signal(SIGTERM, SIG_IGN);
        const int channel = std::atoi(argv[3]);
        auto* board = new SharedMem(name, BoardSlots);
        board->WriteSlot(channel, "stubborn " + std::to_string(channel));
        Stay();
    }
    return 64;
}
