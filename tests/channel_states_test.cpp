// Channel states: the table of state and event, then restart, back-off, jitter and giving up
// with the real worker, the real board and the pool's clock replaced.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/ChannelStates.h"
#include "core/WorkerPool.h"
#include "support/MemoryLog.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

using S = ChannelState;
using E = ChannelEvent;
using A = ChannelAction;

struct MoveCase {
    const char* label;
    S state;
    E event;
    bool restartOn;
    S next;
    A action;
};
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.label; }

class StateTableTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(StateTableTest, MovesAsTheTableSays) {
    const auto move = NextMove(GetParam().state, GetParam().event, GetParam().restartOn);
    EXPECT_EQ(move.Next, GetParam().next);
    EXPECT_EQ(move.Action, GetParam().action);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, StateTableTest,
    ::testing::Values(
        MoveCase{"StartSpawns", S::NotStarted, E::Start, false, S::NotStarted, A::Spawn},
        MoveCase{"StartedRuns", S::NotStarted, E::Started, false, S::Running, A::None},
        MoveCase{"StartFailed", S::NotStarted, E::StartFailed, false, S::CouldNotStart, A::None},
        MoveCase{"FailedStartIsRetriedWithRestart", S::Restarting, E::StartFailed, true,
                 S::Restarting, A::PlanRestart},
        MoveCase{"StartWhileRunningDoesNothing", S::Running, E::Start, true, S::Running, A::Ignore},
        MoveCase{"EndedWithoutRestart", S::Running, E::Ended, false, S::Ended, A::None},
        MoveCase{"EndedWithRestart", S::Running, E::Ended, true, S::Restarting, A::PlanRestart},
        MoveCase{"OperatorStops", S::Running, E::StopAsked, true, S::Stopping, A::Stop},
        MoveCase{"KillProcessStops", S::Running, E::Cancel, true, S::Stopping, A::Stop},
        MoveCase{"EndedWhileStoppingIsNotRestarted", S::Stopping, E::Ended, true, S::Ended,
                 A::None},
        MoveCase{"RestartDueSpawns", S::Restarting, E::RestartDue, true, S::Restarting, A::Spawn},
        MoveCase{"FifthEndGivesUp", S::Restarting, E::GiveUp, true, S::GivenUp, A::TellGivenUp},
        MoveCase{"KillProcessWhileRestarting", S::Restarting, E::Cancel, true, S::Ended,
                 A::CancelRestart},
        MoveCase{"StopWhileRestarting", S::Restarting, E::StopAsked, true, S::Ended,
                 A::CancelRestart},
        MoveCase{"NoRestartDueAfterCancel", S::Ended, E::RestartDue, true, S::Ended, A::Ignore},
        MoveCase{"OperatorStartsGivenUp", S::GivenUp, E::Start, true, S::GivenUp, A::Spawn},
        MoveCase{"OperatorStartsEnded", S::Ended, E::Start, false, S::Ended, A::Spawn},
        MoveCase{"RestartOffDropsTheRestart", S::Restarting, E::RestartOff, false, S::Ended,
                 A::CancelRestart},
        MoveCase{"RestartOffLeavesRunning", S::Running, E::RestartOff, false, S::Running,
                 A::Ignore}),
    [](const auto& row) { return std::string(row.param.label); });

// ---- With real workers

const std::string Worker = fs::canonical(LINTACK_PATH).string();

class RestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool.Now = [this] { return now; };
        pool.Random.seed(7);
        pool.SetRestart(true);
    }
    void TearDown() override {
        for (int pid : FindProcesses(Worker)) ::kill(pid, SIGKILL);
    }
    // Kills the worker of `channel` from outside and waits until the pool has seen it end.
    void KillFromOutside(std::int32_t channel) {
        const int pid = pool.WorkerHandles[static_cast<std::size_t>(channel)].Pid();
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(WaitUntil([&] {
            pool.ReapEnded();
            return pool.Channels[static_cast<std::size_t>(channel)].State != S::Running;
        }));
    }
    std::chrono::milliseconds DueIn(std::int32_t channel) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            pool.Channels[static_cast<std::size_t>(channel)].Due - now);
    }

    ScopedBoardName name{BoardName};
    MemoryLog log;
    WorkerPool pool{log};
    CoreClock::time_point now = CoreClock::now();
};

TEST_F(RestartTest, BacksOffDoublingAndGivesUpAfterFiveEndsInAMinute) {
    pool.StartAllWorkers(true);
    const auto& status = pool.Channels[5];
    for (int end = 1; end <= 4; ++end) {
        SCOPED_TRACE("end " + std::to_string(end));
        KillFromOutside(5);
        ASSERT_EQ(status.State, S::Restarting);
        // 1 s, 2 s, 4 s, 8 s, each within a fifth either way.
        const auto backoff = std::chrono::milliseconds(1000 << (end - 1));
        EXPECT_GE(DueIn(5), backoff * 4 / 5);
        EXPECT_LE(DueIn(5), backoff * 6 / 5);
        EXPECT_EQ(pool.NextDue(), status.Due);
        pool.RunDue();  // not due yet: nothing starts
        EXPECT_EQ(status.State, S::Restarting);
        now = status.Due;
        pool.RunDue();
        ASSERT_EQ(status.State, S::Running);
        EXPECT_EQ(status.Restarts, end);
        EXPECT_EQ(log.Lines.back(), "5 process restarted (ended by signal KILL)");
        EXPECT_EQ(pool.DescribeState(5), "running");
    }
    KillFromOutside(5);
    EXPECT_EQ(status.State, S::GivenUp);
    EXPECT_EQ(log.Lines.back(), "5 process given up after 5 ends in 60 s");
    EXPECT_FALSE(pool.NextDue());
    // The operator's start brings it back with a fresh count.
    pool.StartChannels({5});
    EXPECT_EQ(status.State, S::Running);
    KillFromOutside(5);
    EXPECT_EQ(status.State, S::Restarting);
    EXPECT_LE(DueIn(5), std::chrono::milliseconds(1200));
    pool.KillAllWorkers();
}

// A restart that fails (the program being replaced, no process slot) is tried again.
TEST_F(RestartTest, AFailedRestartIsTriedAgain) {
    ScopedWorkFolder folder(Worker);
    pool.StartAllWorkers(true);
    const fs::path link = fs::path(folder.Path()) / "ChildProcess" / "Lintack";
    fs::remove(link);
    KillFromOutside(5);
    now = pool.Channels[5].Due;
    pool.RunDue();
    EXPECT_EQ(pool.Channels[5].State, S::Restarting);
    EXPECT_EQ(log.Lines.back().rfind("5 process could not be restarted: ", 0), 0u);
    fs::create_symlink(Worker, link);
    now = pool.Channels[5].Due;
    pool.RunDue();
    EXPECT_EQ(pool.Channels[5].State, S::Running);
    EXPECT_EQ(log.Lines.back(), "5 process restarted (ended by signal KILL)");
    pool.KillAllWorkers();
}

// Restarts that keep failing count towards giving up; the log gives each cause before what
// follows from it.
TEST_F(RestartTest, RestartsThatFailAreGivenUpAfterTheirCause) {
    ScopedWorkFolder folder(Worker);
    pool.StartAllWorkers(true);
    fs::remove(fs::path(folder.Path()) / "ChildProcess" / "Lintack");
    KillFromOutside(5);
    for (int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ASSERT_EQ(pool.Channels[5].State, S::Restarting);
        now = pool.Channels[5].Due;
        pool.RunDue();
    }
    EXPECT_EQ(pool.Channels[5].State, S::GivenUp);
    ASSERT_GE(log.Lines.size(), 2u);
    EXPECT_EQ(log.Lines[log.Lines.size() - 2].rfind("5 process could not be restarted: ", 0), 0u)
        << log.Lines[log.Lines.size() - 2];
    EXPECT_EQ(log.Lines.back(), "5 process given up after 5 ends in 60 s");
    pool.KillAllWorkers();
}

// Turning restart off drops every restart still waiting for its back-off: nothing starts later.
TEST_F(RestartTest, RestartOffEndsTheChannelsThatWait) {
    pool.StartAllWorkers(true);
    KillFromOutside(3);
    KillFromOutside(150);
    ASSERT_TRUE(pool.NextDue());
    pool.SetRestart(false);
    EXPECT_FALSE(pool.NextDue());
    EXPECT_EQ(pool.DescribeState(3), "ended (signal KILL)");
    EXPECT_EQ(pool.Channels[150].State, S::Ended);
    now += std::chrono::minutes(5);
    pool.RunDue();
    EXPECT_EQ(FindProcesses(Worker).size(), 198u);
    EXPECT_EQ(pool.Channels[3].State, S::Ended);
    pool.KillAllWorkers();
}

TEST_F(RestartTest, AStableRunClearsTheCount) {
    pool.StartAllWorkers(true);
    for (int end = 1; end <= 4; ++end) {
        KillFromOutside(9);
        now = pool.Channels[9].Due;
        pool.RunDue();
        ASSERT_EQ(pool.Channels[9].State, S::Running);
    }
    now += pool.Policy.StableRun;
    KillFromOutside(9);
    EXPECT_EQ(pool.Channels[9].State, S::Restarting);
    EXPECT_LE(DueIn(9), std::chrono::milliseconds(1200));
    pool.KillAllWorkers();
}

TEST_F(RestartTest, ManyEndsAtOnceRestartSpreadOut) {
    pool.StartAllWorkers(true);
    for (const auto& handle : pool.WorkerHandles) ::kill(handle.Pid(), SIGKILL);
    ASSERT_TRUE(WaitUntil([&] {
        pool.ReapEnded();
        return std::all_of(pool.Channels.begin(), pool.Channels.end(),
                           [](const auto& status) { return status.State == S::Restarting; });
    }));
    std::set<long long> tenths;
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        EXPECT_GE(DueIn(i), std::chrono::milliseconds(800));
        EXPECT_LE(DueIn(i), std::chrono::milliseconds(1200));
        tenths.insert(DueIn(i).count() / 100);
    }
    EXPECT_GE(tenths.size(), 4u);
    now += std::chrono::seconds(2);
    pool.RunDue();
    EXPECT_EQ(FindProcesses(Worker).size(), 200u);
    pool.KillAllWorkers();
}

TEST_F(RestartTest, KillProcessCancelsPendingRestartsAndLeavesNoProcess) {
    pool.StartAllWorkers(true);
    KillFromOutside(3);
    KillFromOutside(150);
    ASSERT_TRUE(pool.NextDue());
    // An operator's restart still waiting for its worker to end is dropped too.
    pool.RestartChannels({60});
    pool.KillAllWorkers();
    EXPECT_FALSE(pool.NextDue());
    now += std::chrono::minutes(5);
    pool.RunDue();
    EXPECT_TRUE(FindProcesses(Worker).empty());
    EXPECT_EQ(pool.Channels[3].State, S::Ended);
    EXPECT_EQ(pool.DescribeState(3), "ended (signal KILL)");
    EXPECT_EQ(pool.DescribeState(4), "ended (code 0)");
}

TEST_F(RestartTest, OperatorStopIsNotRestartedAndStuckWorkerIsSeen) {
    pool.StartAllWorkers(true);
    ASSERT_TRUE(WaitUntil([&] { return !pool.Board.ReadSlot(20).empty(); }));
    // A worker stopped with SIGSTOP keeps its process but its text stands still.
    ::kill(pool.WorkerHandles[20].Pid(), SIGSTOP);
    pool.ObserveBoard();
    now += std::chrono::seconds(4);
    pool.ObserveBoard();
    EXPECT_EQ(pool.DescribeState(20), "stuck");
    EXPECT_TRUE(pool.IsStuck(20));
    // Stop asks, then kills once the grace has passed; a stop is never restarted.
    pool.StopChannels({20});
    EXPECT_EQ(pool.Channels[20].State, S::Stopping);
    now += std::chrono::seconds(2);
    pool.RunDue();
    ASSERT_TRUE(WaitUntil([&] {
        pool.ReapEnded();
        return pool.Channels[20].State == S::Ended;
    }));
    EXPECT_EQ(pool.DescribeState(20), "ended (signal KILL)");
    EXPECT_FALSE(pool.NextDue());
    pool.KillAllWorkers();
}

}  // namespace
