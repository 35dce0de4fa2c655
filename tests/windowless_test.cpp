// The manager without a window (corvaned, and Corvane --no-window, which runs it) and without
// a display, started from a folder other than its own: its workers, a restart after kill -9,
// the end on a stop signal, and the ways it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "board/ChannelPlan.h"
#include "board/Unitsharedmem.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "support/PoolSupport.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string Manager = fs::canonical(CORVANED_PATH).string();
const std::string Worker = fs::canonical(LINTACK_PATH).string();
// Its own board, for everything it starts: other programs' workers run beside.
const std::string Board = ProgramBoard();
const std::string Helper = fs::canonical(TEST_CHILD_PATH).string();

class WindowlessTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            ::unsetenv(variable);
    }
    void TearDown() override {
        for (int pid : FindProcesses(Worker, Board)) SendSignal(pid, SIGKILL);
    }
    // The next line of the manager's log that ends with `text`, timestamps aside.
    bool SawLine(Child& manager, const std::string& text) {
        while (auto line = manager.ReadLine(30s))
            if (line->find(text) != std::string::npos) return true;
        return false;
    }
    ScopedBoardName name{Board};
    ScopedWorkFolder elsewhere{""};  // the test's current folder, with no worker in it
};

// How the windowless manager is started: by itself, or as the window's program without a window.
class StartedByTest : public WindowlessTest,
                      public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(StartedByTest, RunsFromAnyFolderRestartsAndEndsEverythingOnSigterm) {
    // Held by the test as well, so that the board outlives the manager and can be looked at.
    SharedMem board(Board, BoardSlots);
    auto command = GetParam();
    const std::string program = command.front();
    command.erase(command.begin());
    Child manager = Child::Start(program, command);
    ASSERT_TRUE(SawLine(manager, " 199 process created!"));
    const auto pids = FindProcesses(Worker, Board);
    ASSERT_EQ(pids.size(), 200u);
    const std::string folder = fs::path(Manager).parent_path().string();
    int kindsRight = 0, inFolder = 0;
    for (int pid : pids) {
        const auto args = CommandLine(pid);
        ASSERT_EQ(args.size(), 3u);
        EXPECT_EQ(args[0], "./ChildProcess/Lintack");
        const int channel = std::stoi(args[2]);
        kindsRight += args[1] == std::string(1, KindLetter(channel));
        inFolder += fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string() == folder;
    }
    EXPECT_EQ(kindsRight, 200);
    EXPECT_EQ(inFolder, 200);

    // A worker killed from outside is back within its back-off.
    int five = -1;
    for (int pid : pids)
        if (CommandLine(pid)[2] == "5") five = pid;
    ASSERT_GT(five, 0);
    SendSignal(five, SIGKILL);
    ASSERT_TRUE(SawLine(manager, " 5 process restarted (ended by signal KILL"));
    EXPECT_TRUE(WaitUntil([&] { return FindProcesses(Worker, Board).size() == 200u; }));

    manager.Process().RequestExit();
    EXPECT_EQ(manager.Wait(), 0);
    EXPECT_TRUE(FindProcesses(Worker, Board).empty());
    int empty = 0;
    for (int i = 0; i < ChannelCount; ++i) empty += board.ReadSlot(i).empty();
    EXPECT_EQ(empty, ChannelCount);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, StartedByTest,
    ::testing::Values(std::vector<std::string>{Manager, "--restart"}
#ifdef CORVANE_PATH
                      ,
                      std::vector<std::string>{fs::canonical(CORVANE_PATH).string(), "--no-window",
                                               "--restart"}
#endif
                      ),
    [](const auto& row) { return fs::path(row.param.front()).filename().string(); });

// Each stop signal ends it as closing the window does; the log also tells of a board that
// another program changed, though nobody pressed anything.
TEST_F(WindowlessTest, StopSignalsEndEverythingAndBoardChangesAreLogged) {
    SharedMem board(Board, BoardSlots);
    const std::string path = "/dev/shm/" + std::string(Board);
    for (int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(platform::SignalName(signal));
        Child manager = Child::Start(Manager, {});
        ASSERT_TRUE(SawLine(manager, " 199 process created!"));
        ASSERT_EQ(::truncate(path.c_str(), 50000), 0);
        EXPECT_TRUE(SawLine(manager, "it is left alone until it has its size again"));
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(BoardSlots) * SlotSize), 0);
        manager.Process().Signal(signal);
        EXPECT_TRUE(SawLine(manager, " 199 process killed!"));
        EXPECT_EQ(manager.Wait(), 0);
        EXPECT_TRUE(FindProcesses(Worker, Board).empty());
    }
}

// One board has one bank: a second manager on it refuses, names the first and starts nothing,
// and a manager without workers leaves that bank's texts alone on Kill Process. Once the bank
// has ended, its board's name goes with it.
TEST_F(WindowlessTest, ASecondBankOnOneBoardIsRefused) {
    ScopedBoardName own;
    ScopedTempFolder sockets;
    Child first = Child::Start(Manager, {"--board", own.Get(), "--control", sockets / "first"});
    ASSERT_TRUE(SawLine(first, " 199 process created!"));
    SharedMem board(own.Get(), BoardSlots);
    ASSERT_TRUE(WaitUntil([&] { return !board.ReadSlot(199).empty(); }));

    Child second = Child::Start(Manager, {"--board", own.Get(), "--control", sockets / "second"});
    EXPECT_EQ(second.Wait(60s), 1);
    const std::string said = second.ReadAll();
    EXPECT_NE(said.find("cannot start the workers: the board /dev/shm/" + own.Get() +
                        " has the bank of another manager (process " +
                        std::to_string(first.Process().Pid()) + ", corvaned)"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("process created!"), std::string::npos) << said;

    MemoryLog log;
    WorkerPool::Setup setup;
    setup.BoardName = own.Get();
    {
        WorkerPool idle(log, setup, CoreClock::now());
        const Outcome start = idle.Act(command::StartAll{true}, CoreClock::now());
        EXPECT_FALSE(start);
        EXPECT_TRUE(start.Logged);
        EXPECT_EQ(idle.WorkerCount(), 0);
        idle.Act(command::KillAll{}, CoreClock::now());
        ASSERT_TRUE(Drive(idle, [&] { return !idle.KillPending(); }));
        ASSERT_FALSE(log.Lines.empty());
        EXPECT_NE(log.Lines.back().find("whose workers and texts are left alone"),
                  std::string::npos)
            << log.Lines.back();
        const std::string text = board.ReadSlot(42);
        EXPECT_TRUE(WaitUntil([&] { return board.ReadSlot(42) != text && !text.empty(); }));
    }

    first.Process().RequestExit();
    EXPECT_EQ(first.Wait(60s), 0);
    board.Release();
    EXPECT_FALSE(StatSegment(own.Get()));
}

// Ctrl-C in the manager's terminal goes to the terminal's foreground process group: the manager
// ends its workers as on any stop request, and none of them dies of the SIGINT first.
TEST_F(WindowlessTest, CtrlCInItsTerminalEndsEverythingCleanly) {
    // setsid puts the manager at the head of a process group of its own, as a shell would.
    Child manager = Child::Start("/usr/bin/setsid", {Manager});
    ASSERT_TRUE(SawLine(manager, " 199 process created!"));
    const int group = manager.Process().Pid();
    ASSERT_GT(group, 0);
    // The workers are not in it: the terminal's SIGINT reaches the manager alone.
    int inGroup = 0;
    for (int pid : FindProcesses(Worker, Board)) inGroup += ::getpgid(pid) == group;
    EXPECT_EQ(inGroup, 0);
    ASSERT_EQ(::kill(-group, SIGINT), 0);
    const std::string said = manager.ReadAll(30s);
    EXPECT_EQ(manager.Wait(), 0);
    EXPECT_EQ(said.find("ended by signal INT"), std::string::npos) << said.substr(0, 2000);
    EXPECT_EQ(said.find("restarted"), std::string::npos) << said.substr(0, 2000);
    EXPECT_NE(said.find(" 199 process killed!"), std::string::npos);
    EXPECT_TRUE(FindProcesses(Worker, Board).empty());
}

// A log reader that reads nothing must not stop the bank, nor its end.
TEST_F(WindowlessTest, AnOutputNobodyReadsHoldsNothingUp) {
    std::error_code error;
    auto [readEnd, writeEnd] = platform::MakePipe(false, error);
    ASSERT_FALSE(error);
    ::fcntl(writeEnd.Get(), F_SETPIPE_SZ, 4096);  // full long before 200 lines
    platform::SpawnOptions options;
    options.output = platform::Stdio::Fd;
    options.outputFd = writeEnd.Get();
    auto manager = platform::Process::Spawn(Manager, {}, options, error);
    ASSERT_TRUE(manager) << error.message();
    const EndedAnyway ended(manager);
    EXPECT_TRUE(WaitUntil([&] { return FindProcesses(Worker, Board).size() == 200u; }));
    manager.RequestExit();
    EXPECT_FALSE(manager.WaitFor(30s));
    EXPECT_EQ(manager.ExitCode(), 0);
    EXPECT_TRUE(WaitUntil([&] { return FindProcesses(Worker, Board).empty(); }));
}

// Shells, job runners and some daemons start programs with signals ignored or held; the manager
// sets what it relies on itself.
class StartedAsTest : public WindowlessTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StartedAsTest, SeesEndsStaysIdleAndEndsOnSigterm) {
    Child manager = Child::Start(Helper, {"start-as", GetParam(), Manager, "--restart"});
    ASSERT_TRUE(SawLine(manager, " 199 process created!"));
    int five = -1;
    for (int pid : FindProcesses(Worker, Board))
        if (CommandLine(pid).at(2) == "5") five = pid;
    ASSERT_GT(five, 0);
    const int pid = manager.Process().Pid();
    const auto before = CpuTime(pid);
    SendSignal(five, SIGKILL);
    // Seen with its status, and restarted after its back-off of at least 0.8 s: a manager that
    // spun meanwhile would have used all of that.
    ASSERT_TRUE(SawLine(manager, " 5 process restarted (ended by signal KILL"));
    EXPECT_LT(CpuTime(pid) - before, 400ms);
    EXPECT_TRUE(WaitUntil([&] { return FindProcesses(Worker, Board).size() == 200u; }));
    manager.Process().RequestExit();
    EXPECT_EQ(manager.Wait(), 0);
    EXPECT_TRUE(FindProcesses(Worker, Board).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, StartedAsTest,
                         ::testing::Values("sigchld-ignored", "sigterm-ignored", "sigpipe-ignored",
                                           "all-blocked"),
                         [](const auto& row) {
                             std::string name = row.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// The manager alone in a folder: not one worker can start, and a service manager must see that.
TEST_F(WindowlessTest, WithoutItsWorkerItSaysWhyAndFails) {
    const fs::path alone = fs::path(elsewhere.Path()) / "corvaned";
    fs::copy_file(Manager, alone);
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--restart"}}) {
        SCOPED_TRACE(args.empty() ? "alone" : args.back());
        Child manager = Child::Start(alone.string(), args);
        const std::string said = manager.ReadAll(60s);
        EXPECT_EQ(manager.Wait(), 1);
        EXPECT_NE(said.find("corvaned: cannot start the workers: not one could be started: " +
                            elsewhere.Path() + "/ChildProcess/Lintack does not exist\n"),
                  std::string::npos)
            << said;
    }
}

// A worker that ends at once, every time: with --restart each channel is given up after five
// ends, and then the manager has nothing left to do.
TEST_F(WindowlessTest, EveryChannelGivenUpEndsTheManagerWithFailure) {
    const fs::path alone = fs::path(elsewhere.Path()) / "corvaned";
    fs::copy_file(Manager, alone);
    fs::create_symlink("/bin/true", fs::path(elsewhere.Path()) / "ChildProcess" / "Lintack");
    Child manager = Child::Start(alone.string(), {"--restart"});
    // Back-offs of 1, 2, 4 and 8 s, each up to a fifth longer.
    const std::string said = manager.ReadAll(90s);
    EXPECT_EQ(manager.Wait(), 1);
    EXPECT_NE(said.find(" 199 process given up after 5 ends in 60 s\n"), std::string::npos);
    EXPECT_NE(said.find("corvaned: every channel has been given up and no worker runs; ending\n"),
              std::string::npos)
        << said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
}

TEST(WindowlessOptions, AsAnyCommandLineTool) {
    Child help = Child::Start(Manager, {"--help"});
    const std::string helpText = help.ReadAll();
    EXPECT_NE(helpText.find("--restart"), std::string::npos) << helpText;
    EXPECT_NE(helpText.find("--watchdog"), std::string::npos) << helpText;
    EXPECT_EQ(help.Wait(), 0);
    Child version = Child::Start(Manager, {"--version"});
    EXPECT_EQ(version.ReadLine(), "corvaned " CORVANE_VERSION);
    EXPECT_EQ(version.Wait(), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"},
          {"extra"},
          {"--watchdog", "1"},
          {"--watchdog", "soon"},
          {"--good-run", "0"},
          {"--good-run", "ten"},
          {"--restart-delay", "-1"},
          {"--restart-delay-max", "nan"},
          {"--give-up", "0"},
          {"--give-up-window", "1e9"},
          {"--restart-delay", "5", "--restart-delay-max", "2"},
          {"--output-dir", ""},
          {"--output-dir", "/tmp", "--output-max-bytes", "1k"},
          {"--output-dir", "/tmp", "--output-max-bytes", "100"},
          {"--output-dir", "/tmp", "--output-max-bytes", "2G"},
          {"--output-dir", "/tmp", "--output-keep", "-1"},
          {"--output-keep", "5"}}) {
        Child bad = Child::Start(Manager, args);
        const std::string said = bad.ReadAll();
        EXPECT_EQ(bad.Wait(), 2) << args.front();
        EXPECT_NE(said.find("Try 'corvaned --help'"), std::string::npos) << said;
    }
    Child backwards = Child::Start(Manager, {"--restart-delay", "5", "--restart-delay-max", "2.5"});
    EXPECT_NE(
        backwards.ReadAll().find("--restart-delay-max (2.500 s) is below --restart-delay (5 s)"),
        std::string::npos);
    EXPECT_EQ(backwards.Wait(), 2);
}

#ifdef CORVANE_PATH
// The window's program without a window runs the windowless manager beside it; alone, it says
// what is missing.
TEST_F(WindowlessTest, TheWindowsProgramWithoutItsWindowlessManagerSaysSo) {
    const fs::path alone = fs::path(elsewhere.Path()) / "Corvane";
    fs::copy_file(CORVANE_PATH, alone);
    Child manager = Child::Start(alone.string(), {"--no-window"});
    EXPECT_EQ(manager.ReadAll(), "Corvane: cannot run without a window: " + elsewhere.Path() +
                                     "/corvaned does not exist\n");
    EXPECT_EQ(manager.Wait(), 1);
}

// The window's program's command line, without a display: its own options work, Qt's are
// taken, and what is neither is named as it was typed.
TEST_F(WindowlessTest, CommandLineWithoutADisplay) {
    const std::string Window = fs::canonical(CORVANE_PATH).string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;  // a part of what it prints
    };
    for (const Case& c : {
             Case{{"--help"}, 0, "--no-window"},
             Case{{"--version"}, 0, "Corvane " CORVANE_VERSION "\n"},
             Case{{"-platform", "offscreen", "-style", "fusion", "--version"},
                  0,
                  "Corvane " CORVANE_VERSION "\n"},
             Case{{"--bogus"}, 2, "Corvane: unknown option '--bogus'\n"},
             Case{{"-bogus=1"}, 2, "Corvane: unknown option '-bogus'\n"},
             Case{{"-platform"}, 2, "Missing value after '-platform'"},
             Case{{}, 1, "no display"},
         }) {
        const std::string label = c.args.empty() ? "(none)" : c.args.front();
        Child run = Child::Start(Window, c.args);
        EXPECT_NE(run.ReadAll().find(c.says), std::string::npos) << label;
        EXPECT_EQ(run.Wait(), c.code) << label;
    }

    // A display that does not answer: one line, with Qt's reason in it.
    Child unanswered = Child::Start("/usr/bin/env", {"DISPLAY=:987", Window});
    const std::string said = unanswered.ReadAll();
    EXPECT_EQ(unanswered.Wait(), 1);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.rfind("Corvane: cannot open the window (", 0), 0u) << said;

    // Qt's options reach Qt: offscreen, the window comes up and answers its control socket.
    const ScopedTempFolder folder;
    const std::string socket = folder / "control";
    Child window = Child::Start(Window, {"-platform", "offscreen", "-style", "fusion", "-reverse",
                                         "-qwindowtitle", "bank", "--control", socket});
    std::optional<std::string> reply;
    ASSERT_TRUE(WaitUntil([&] {
        if (!fs::exists(socket)) return false;
        Child asker =
            Child::Start(Helper, {"ask", socket, R"({"jsonrpc":"2.0","id":1,"method":"version"})"});
        reply = asker.ReadLine();
        asker.Wait();
        return reply.has_value();
    }));
    EXPECT_NE(reply->find(R"("program":"Corvane")"), std::string::npos) << *reply;
    window.Process().Kill();
    window.Wait();
}

#endif

}  // namespace
