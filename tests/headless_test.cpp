// Corvane without a window and without a display, started from a folder other than its own:
// its workers, a restart after kill -9, and the end on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "board/ChannelPlan.h"
#include "board/Unitsharedmem.h"
#include "platform/process.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string Manager = fs::canonical(CORVANE_PATH).string();
const std::string Worker = fs::canonical(LINTACK_PATH).string();

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            ::unsetenv(variable);
    }
    void TearDown() override {
        for (int pid : FindProcesses(Worker)) ::kill(pid, SIGKILL);
    }
    // The next line of the manager's log that ends with `text`, timestamps aside.
    bool SawLine(Child& manager, const std::string& text) {
        while (auto line = manager.ReadLine(30s))
            if (line->size() >= text.size() &&
                line->compare(line->size() - text.size(), text.size(), text) == 0)
                return true;
        return false;
    }
    ScopedBoardName name{BoardName};
    ScopedWorkFolder elsewhere{""};  // the test's current folder, with no worker in it
};

TEST_F(HeadlessTest, RunsFromAnyFolderRestartsAndEndsEverythingOnSigterm) {
    // Held by the test as well, so that the board outlives the manager and can be looked at.
    SharedMem board(BoardName, BoardSlots);
    Child manager = Child::Start(Manager, {"--no-window", "--restart"});
    ASSERT_TRUE(SawLine(manager, " 199 process created!"));
    const auto pids = FindProcesses(Worker);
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
    ::kill(five, SIGKILL);
    ASSERT_TRUE(SawLine(manager, " 5 process restarted (ended by signal KILL)"));
    EXPECT_TRUE(WaitUntil([&] { return FindProcesses(Worker).size() == 200u; }));

    manager.Process().RequestExit();
    EXPECT_EQ(manager.Wait(), 0);
    EXPECT_TRUE(FindProcesses(Worker).empty());
    int empty = 0;
    for (int i = 0; i < ChannelCount; ++i) empty += board.ReadSlot(i).empty();
    EXPECT_EQ(empty, ChannelCount);
}

// Each stop signal ends it as closing the window does; the log also tells of a board that
// another program changed, though nobody pressed anything.
TEST_F(HeadlessTest, StopSignalsEndEverythingAndBoardChangesAreLogged) {
    SharedMem board(BoardName, BoardSlots);
    const std::string path = "/dev/shm/" + std::string(BoardName);
    for (int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(platform::SignalName(signal));
        Child manager = Child::Start(Manager, {"--no-window"});
        ASSERT_TRUE(SawLine(manager, " 199 process created!"));
        ASSERT_EQ(::truncate(path.c_str(), 50000), 0);
        EXPECT_TRUE(SawLine(manager, "it is left alone until it has its size again"));
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(BoardSlots) * SlotSize), 0);
        manager.Process().Signal(signal);
        EXPECT_TRUE(SawLine(manager, " 199 process killed!"));
        EXPECT_EQ(manager.Wait(), 0);
        EXPECT_TRUE(FindProcesses(Worker).empty());
    }
}

// A log reader that reads nothing must not stop the bank, nor its end.
TEST_F(HeadlessTest, AnOutputNobodyReadsHoldsNothingUp) {
    platform::UniqueFd readEnd, writeEnd;
    ASSERT_FALSE(platform::MakePipe(readEnd, writeEnd));
    ::fcntl(writeEnd.Get(), F_SETPIPE_SZ, 4096);  // full long before 200 lines
    platform::SpawnOptions options;
    options.output = platform::Stdio::Fd;
    options.outputFd = writeEnd.Get();
    std::error_code error;
    auto manager = platform::Process::Spawn(Manager, {"--no-window"}, options, error);
    ASSERT_TRUE(manager) << error.message();
    EXPECT_TRUE(WaitUntil([&] { return FindProcesses(Worker).size() == 200u; }));
    manager.RequestExit();
    EXPECT_TRUE(manager.WaitFor(30s));
    EXPECT_EQ(manager.ExitCode(), 0);
    EXPECT_TRUE(WaitUntil([&] { return FindProcesses(Worker).empty(); }));
    if (!manager.Reaped()) {
        manager.Kill();
        manager.WaitFor(10s);
    }
}

TEST_F(HeadlessTest, OptionsWorkWithoutADisplay) {
    Child help = Child::Start(Manager, {"--help"});
    EXPECT_NE(help.ReadAll().find("--no-window"), std::string::npos);
    EXPECT_EQ(help.Wait(), 0);
    Child version = Child::Start(Manager, {"--version"});
    EXPECT_EQ(version.ReadLine(), "Corvane " CORVANE_VERSION);
    EXPECT_EQ(version.Wait(), 0);
    Child unknown = Child::Start(Manager, {"--bogus"});
    EXPECT_NE(unknown.ReadAll().find("Unknown option 'bogus'"), std::string::npos);
    EXPECT_EQ(unknown.Wait(), 2);
    Child window = Child::Start(Manager, {});
    EXPECT_NE(window.ReadAll().find("no display"), std::string::npos);
    EXPECT_EQ(window.Wait(), 1);
}

}  // namespace
