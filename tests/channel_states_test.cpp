// Channel states: the table of state and event, then restart, back-off, jitter, giving up and
// the watchdog, with stand-in workers on a board of the test's own and the pool's clock replaced.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/ChannelStates.h"
#include "core/Wording.h"
#include "core/WorkerPool.h"
#include "support/PoolSupport.h"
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
                 S::CouldNotStart, A::PlanRestart},
        MoveCase{"CouldNotStartIsRetriedWhenDue", S::CouldNotStart, E::RestartDue, true,
                 S::CouldNotStart, A::Spawn},
        MoveCase{"CouldNotStartGivesUp", S::CouldNotStart, E::GiveUp, true, S::GivenUp,
                 A::TellGivenUp},
        MoveCase{"CouldNotStartStoppedIsNotRetried", S::CouldNotStart, E::StopAsked, true,
                 S::CouldNotStart, A::CancelRestart},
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

// Over every cell of the table, with restart on and off: nothing in stopping ever starts a
// worker, and nothing but the operator's start takes a channel out of given up.
TEST(StateTable, HoldsItsRulesInEveryCell) {
    for (int s = 0; s < ChannelStateCount; ++s)
        for (int e = 0; e < ChannelEventCount; ++e)
            for (const bool restartOn : {false, true}) {
                const auto state = static_cast<S>(s);
                const auto event = static_cast<E>(e);
                const auto move = NextMove(state, event, restartOn);
                SCOPED_TRACE("state " + std::to_string(s) + ", event " + std::to_string(e) +
                             (restartOn ? ", restart on" : ", restart off"));
                if (state == S::Stopping) {
                    EXPECT_NE(move.Action, A::Spawn);
                    EXPECT_TRUE(move.Next == S::Stopping || move.Next == S::Ended);
                }
                // Started and StartFailed only ever follow the spawn the operator's start asked
                // for.
                if (state == S::GivenUp && event != E::Start && event != E::Started &&
                    event != E::StartFailed) {
                    EXPECT_EQ(move.Next, S::GivenUp);
                    EXPECT_NE(move.Action, A::Spawn);
                }
                // Only the watchdog's event kills, and only a running worker that will be
                // started again.
                if (move.Action == A::KillHung) {
                    EXPECT_EQ(state, S::Running);
                    EXPECT_TRUE(restartOn);
                }
                if (move.Action == A::Ignore) {
                    EXPECT_EQ(move.Next, state);
                }
            }
}

// ---- With stand-in workers on a board of the test's own

const std::string TestChild = fs::canonical(TEST_CHILD_PATH).string();

class RestartTest : public ::testing::Test {
protected:
    void SetUp() override { pool.Act(command::SetRestart{true}, now); }
    void TearDown() override {
        EndPool(pool, [this] { return now; });
    }

    WorkerPool::Setup MakeSetup() {
        WorkerPool::Setup setup;
        // A batch of ten a turn, whatever the processors of the machine.
        setup.StartsPerTurn = 10;
        setup.BoardName = name.Get();
        // As the real launcher does when the program is missing (being replaced, say).
        setup.Launch =
            [this, standIn = StandInWorkers(TestChild, name.Get())](const LaunchRequest& request) {
                if (!WorkerMissing) return standIn(request);
                WorkerStart none;
                none.Error = "./ChildProcess/Lintack does not exist";
                return none;
            };
        setup.JitterSeed = 7;
        return setup;
    }
    ChannelInfo Info(std::int32_t channel) const { return pool.Channel(channel); }
    std::string Described(std::int32_t channel) const {
        return wording::DescribeState(pool.Channel(channel), now);
    }
    // Workers of this pool that are alive.
    int Alive() const {
        int alive = 0;
        for (std::int32_t i = 0; i < ChannelCount; ++i)
            if (const int pid = pool.Channel(i).Pid; pid != 0 && !IsGoneOrZombie(pid)) ++alive;
        return alive;
    }
    // What the driver does, with the clock left alone: sees ended workers, runs nothing due.
    bool SeeEnds(const std::function<bool()>& done) {
        return Drive(pool, done, 20s, false, [this] { return now; });
    }
    // Kills the worker of `channel` from outside and waits until the pool has seen it end.
    void KillFromOutside(std::int32_t channel) {
        const int pid = Info(channel).Pid;
        ASSERT_GT(pid, 0);
        SendSignal(pid, SIGKILL);
        ASSERT_TRUE(SeeEnds([&] { return Info(channel).State != S::Running; }));
    }
    // Moves the clock to `when` and runs what is due then, as many turns of the loop as it
    // takes (restarts go out a batch per turn).
    void RunAt(CoreClock::time_point when) {
        now = when;
        for (int turn = 0; turn < 100; ++turn) {
            const auto due = pool.Deadline();
            if (turn > 0 && (!due || *due > now)) break;
            pool.OnTimer(now);
        }
    }
    std::chrono::milliseconds DueIn(std::int32_t channel) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Info(channel).RestartDue -
                                                                     now);
    }
    void KillAll() {
        pool.Act(command::KillAll{}, now);
        ASSERT_TRUE(SeeEnds([&] { return !pool.KillPending(); }));
    }

    ScopedBoardName name;
    MemoryLog log;
    CoreClock::time_point now = CoreClock::now();
    bool WorkerMissing = false;
    WorkerPool pool{log, MakeSetup(), now};
};

// A command says which channels it could not start, and why; a restart that fails is logged
// though a restart that works is not.
TEST_F(RestartTest, CommandsSayWhichChannelsTheyCouldNotStart) {
    pool.Act(command::SetRestart{false}, now);
    WorkerMissing = true;
    const Outcome all = pool.Act(command::StartAll{true}, now);
    EXPECT_TRUE(all);
    ASSERT_EQ(all.NotStarted.size(), static_cast<std::size_t>(ChannelCount));
    EXPECT_EQ(all.NotStarted[7],
              std::make_pair(7, std::string("./ChildProcess/Lintack does not exist")));
    EXPECT_TRUE(pool.AllGivenUp());
    WorkerMissing = false;
    EXPECT_TRUE(pool.Act(command::Start{{5, 6}}, now).NotStarted.empty());
    WorkerMissing = true;
    const Outcome one = pool.Act(command::Start{{8}}, now);
    ASSERT_EQ(one.NotStarted.size(), 1u);
    EXPECT_EQ(one.NotStarted[0].first, 8);
    pool.Act(command::Restart{{5}}, now);
    ASSERT_TRUE(SeeEnds([&] { return Info(5).State != S::Stopping; }));
    EXPECT_EQ(Info(5).State, S::CouldNotStart);
    EXPECT_EQ(log.Lines.back(),
              "5 process could not be created: ./ChildProcess/Lintack does not exist");
    KillAll();
}

TEST_F(RestartTest, BacksOffDoublingAndGivesUpAfterFiveEndsInAMinute) {
    pool.Act(command::StartAll{true}, now);
    for (int end = 1; end <= 4; ++end) {
        SCOPED_TRACE("end " + std::to_string(end));
        KillFromOutside(5);
        ASSERT_EQ(Info(5).State, S::Restarting);
        // 1 s, 2 s, 4 s, 8 s, each within a fifth either way.
        const auto backoff = std::chrono::milliseconds(1000 << (end - 1));
        EXPECT_GE(DueIn(5), backoff * 4 / 5);
        EXPECT_LE(DueIn(5), backoff * 6 / 5);
        EXPECT_EQ(pool.WorkDue(), Info(5).RestartDue);
        RunAt(now);  // not due yet: nothing starts
        EXPECT_EQ(Info(5).State, S::Restarting);
        RunAt(Info(5).RestartDue);
        ASSERT_EQ(Info(5).State, S::Running);
        EXPECT_EQ(Info(5).Restarts, end);
        EXPECT_EQ(log.Lines.back(), "5 process restarted (ended by signal KILL)");
        EXPECT_EQ(Described(5), "running");
    }
    KillFromOutside(5);
    EXPECT_EQ(Info(5).State, S::GivenUp);
    EXPECT_EQ(log.Lines.back(), "5 process given up after 5 ends in 60 s");
    EXPECT_FALSE(pool.WorkDue());
    // The operator's start brings it back with a fresh count.
    pool.Act(command::Start{{5}}, now);
    EXPECT_EQ(Info(5).State, S::Running);
    KillFromOutside(5);
    EXPECT_EQ(Info(5).State, S::Restarting);
    EXPECT_LE(DueIn(5), std::chrono::milliseconds(1200));
    KillAll();
}

// A restart that fails (the program being replaced, no process slot) is shown as what it is,
// and tried again.
TEST_F(RestartTest, AFailedRestartIsTriedAgain) {
    pool.Act(command::StartAll{true}, now);
    KillFromOutside(5);
    WorkerMissing = true;
    RunAt(Info(5).RestartDue);
    EXPECT_EQ(Info(5).State, S::CouldNotStart);
    EXPECT_EQ(Described(5).rfind("could not start (./ChildProcess/Lintack does not exist); "
                                 "again in ",
                                 0),
              0u)
        << Described(5);
    EXPECT_EQ(log.Lines.back(),
              "5 process could not be restarted: ./ChildProcess/Lintack does not exist");
    WorkerMissing = false;
    RunAt(Info(5).RestartDue);
    EXPECT_EQ(Info(5).State, S::Running);
    EXPECT_EQ(log.Lines.back(), "5 process restarted (ended by signal KILL)");
    KillAll();
}

TEST_F(RestartTest, AGoodRunForgetsTheQuickEndsBeforeIt) {
    pool.Act(command::StartAll{true}, now);
    for (int end = 1; end <= 4; ++end) {
        KillFromOutside(9);
        RunAt(Info(9).RestartDue);
        ASSERT_EQ(Info(9).State, S::Running);
    }
    // A good run, and the quick ends before it no longer count: a fifth end within the minute
    // is not the end of the channel.
    now += RestartPolicy().GoodRun;
    KillFromOutside(9);
    EXPECT_EQ(Info(9).State, S::Restarting);
    EXPECT_LE(DueIn(9), std::chrono::milliseconds(1200));
    RunAt(now);
    EXPECT_EQ(Info(9).State, S::Running);
    // The quick ends before it are forgotten: four more and the channel still runs.
    for (int end = 1; end <= 4; ++end) {
        KillFromOutside(9);
        ASSERT_EQ(Info(9).State, S::Restarting) << end;
        RunAt(Info(9).RestartDue);
    }
    EXPECT_EQ(Info(9).State, S::Running);
    KillAll();
}

// A worker that ends after a good run did its work: it is started again at once, with no
// back-off and no jitter, in the turn of the loop after the one that saw it end.
TEST_F(RestartTest, AnEndAfterAGoodRunIsRestartedAtOnce) {
    pool.Act(command::StartAll{true}, now);
    now += RestartPolicy().GoodRun;
    KillFromOutside(5);
    ASSERT_EQ(Info(5).State, S::Restarting);
    EXPECT_EQ(Info(5).RestartDue, now);
    EXPECT_LE(*pool.Deadline(), now);
    pool.OnTimer(now);
    EXPECT_EQ(Info(5).State, S::Running);
    EXPECT_EQ(Info(5).Restarts, 1);
    EXPECT_EQ(log.Lines.back(), "5 process restarted (ended by signal KILL)");
    // A run short of a good one backs off, and says why it waits.
    now += RestartPolicy().GoodRun - std::chrono::milliseconds(1);
    KillFromOutside(5);
    EXPECT_GE(DueIn(5), std::chrono::milliseconds(800));
    EXPECT_EQ(Described(5).rfind("restarting in ", 0), 0u) << Described(5);
    EXPECT_NE(Described(5).find("(quick end 1 of 5)"), std::string::npos) << Described(5);
    KillAll();
}

// Only quick ends count towards giving up: a channel whose workers each did a good run is
// never given up, however often they end.
TEST_F(RestartTest, OnlyQuickEndsGiveAChannelUp) {
    pool.Act(command::StartAll{true}, now);
    for (int end = 1; end <= 8; ++end) {
        SCOPED_TRACE("end " + std::to_string(end));
        now += RestartPolicy().GoodRun;
        KillFromOutside(6);
        ASSERT_EQ(Info(6).State, S::Restarting);
        RunAt(now);
        ASSERT_EQ(Info(6).State, S::Running);
    }
    EXPECT_EQ(Info(6).Restarts, 8);
    KillAll();
}

// 200 ended at once after good runs are all started again at once, a batch per turn of the
// loop, so that no turn stands still for 200 starts.
TEST_F(RestartTest, ManyEndsAfterGoodRunsRestartABatchATurn) {
    pool.Act(command::StartAll{true}, now);
    now += RestartPolicy().GoodRun;
    for (std::int32_t i = 0; i < ChannelCount; ++i) SendSignal(Info(i).Pid, SIGKILL);
    ASSERT_TRUE(SeeEnds([&] {
        for (std::int32_t i = 0; i < ChannelCount; ++i)
            if (Info(i).State != S::Restarting) return false;
        return true;
    }));
    int turns = 0;
    while (Alive() < ChannelCount && turns < 100) {
        const int before = Alive();
        ASSERT_LE(*pool.Deadline(), now);
        pool.OnTimer(now);
        ++turns;
        EXPECT_GT(Alive(), before);
        EXPECT_LE(Alive() - before, 10);
    }
    EXPECT_EQ(Alive(), ChannelCount);
    EXPECT_EQ(turns, 20);
    KillAll();
}

// The watchdog's kill is an end like any other: after a good run, the stuck worker's channel is
// started again at once.
TEST_F(RestartTest, AStuckWorkerAfterAGoodRunIsRestartedAtOnce) {
    pool.Act(command::SetWatchdog{std::chrono::seconds(3)}, now);
    pool.Act(command::StartAll{true}, now);
    SharedMem board(name.Get(), BoardSlots);
    auto texts = [&] {
        std::vector<std::string> all;
        for (std::int32_t i = 0; i < ChannelCount; ++i) all.push_back(board.ReadSlot(i));
        return all;
    };
    ASSERT_TRUE(WaitUntil([&] {
        const auto all = texts();
        return std::none_of(all.begin(), all.end(), [](const std::string& t) { return t.empty(); });
    }));
    RunAt(now + std::chrono::seconds(1));
    const int stuck = Info(12).Pid;
    ASSERT_TRUE(SendSignal(stuck, SIGSTOP));
    ASSERT_TRUE(WaitUntil([&] { return IsStopped(stuck); }));
    // Every other worker posts again before the next look, by the machine's clock.
    const auto before = texts();
    ASSERT_TRUE(WaitUntil([&] {
        const auto all = texts();
        for (std::int32_t i = 0; i < ChannelCount; ++i)
            if (i != 12 && all[static_cast<std::size_t>(i)] == before[static_cast<std::size_t>(i)])
                return false;
        return true;
    }));
    RunAt(now + RestartPolicy().GoodRun);
    ASSERT_TRUE(SeeEnds([&] { return Info(12).State != S::Running || Info(12).Pid != stuck; }));
    EXPECT_EQ(Info(12).State, S::Restarting);
    EXPECT_EQ(Info(12).RestartDue, now);
    RunAt(now);
    EXPECT_EQ(Info(12).State, S::Running);
    ASSERT_TRUE(Info(12).LastEnd && Info(12).LastEnd->StuckFor);
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        if (i != 12) {
            EXPECT_EQ(Info(i).Restarts, 0) << i;
        }
    }
    KillAll();
}

TEST_F(RestartTest, ManyEndsAtOnceRestartSpreadOut) {
    pool.Act(command::StartAll{true}, now);
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        ASSERT_GT(Info(i).Pid, 0) << i;
        SendSignal(Info(i).Pid, SIGKILL);
    }
    ASSERT_TRUE(SeeEnds([&] {
        for (std::int32_t i = 0; i < ChannelCount; ++i)
            if (Info(i).State != S::Restarting) return false;
        return true;
    }));
    std::set<long long> tenths;
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        EXPECT_GE(DueIn(i), std::chrono::milliseconds(800));
        EXPECT_LE(DueIn(i), std::chrono::milliseconds(1200));
        tenths.insert(DueIn(i).count() / 100);
    }
    EXPECT_GE(tenths.size(), 4u);
    RunAt(now + std::chrono::seconds(2));
    EXPECT_EQ(Alive(), 200);
    KillAll();
}

TEST_F(RestartTest, KillProcessCancelsPendingRestartsAndLeavesNoProcess) {
    pool.Act(command::StartAll{true}, now);
    KillFromOutside(3);
    KillFromOutside(150);
    ASSERT_TRUE(pool.WorkDue());
    // An operator's restart still waiting for its worker to end is dropped too.
    pool.Act(command::Restart{{60}}, now);
    KillAll();
    EXPECT_FALSE(pool.WorkDue());
    RunAt(now + std::chrono::minutes(5));
    EXPECT_EQ(Alive(), 0);
    EXPECT_EQ(Info(3).State, S::Ended);
    EXPECT_EQ(Described(3), "ended (signal KILL)");
    EXPECT_EQ(Described(4), "ended (code 0)");
}

// Restarts that keep failing count towards giving up; the log gives each cause before what
// follows from it.
TEST_F(RestartTest, RestartsThatFailAreGivenUpAfterTheirCause) {
    pool.Act(command::StartAll{true}, now);
    KillFromOutside(5);
    WorkerMissing = true;
    for (int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ASSERT_EQ(Info(5).State, attempt == 1 ? S::Restarting : S::CouldNotStart);
        RunAt(Info(5).RestartDue);
    }
    EXPECT_EQ(Info(5).State, S::GivenUp);
    ASSERT_GE(log.Lines.size(), 2u);
    EXPECT_EQ(log.Lines[log.Lines.size() - 2],
              "5 process could not be restarted: ./ChildProcess/Lintack does not exist");
    EXPECT_EQ(log.Lines.back(), "5 process given up after 5 ends in 60 s");
    KillAll();
}

// Turning restart off drops every restart still waiting for its back-off: nothing starts later.
TEST_F(RestartTest, RestartOffEndsTheChannelsThatWait) {
    pool.Act(command::StartAll{true}, now);
    KillFromOutside(3);
    KillFromOutside(150);
    ASSERT_TRUE(pool.WorkDue());
    pool.Act(command::SetRestart{false}, now);
    EXPECT_FALSE(pool.WorkDue());
    EXPECT_EQ(Described(3), "ended (signal KILL)");
    EXPECT_EQ(Info(150).State, S::Ended);
    RunAt(now + std::chrono::minutes(5));
    EXPECT_EQ(Alive(), 198);
    EXPECT_EQ(Info(3).State, S::Ended);
    KillAll();
}

// The board is read once a second whether or not anything shows it: a text's age is true from
// the first second, also for a channel whose worker ended before anyone looked.
TEST_F(RestartTest, TextAgesAreKeptBeforeAnyoneLooks) {
    pool.Act(command::SetRestart{false}, now);
    pool.Act(command::StartAll{true}, now);
    SharedMem board(name.Get(), BoardSlots);
    ASSERT_TRUE(WaitUntil([&] { return !board.ReadSlot(6).empty(); }));
    KillFromOutside(6);
    const auto firstLook = now + std::chrono::seconds(1);
    for (int second = 1; second <= 6; ++second) RunAt(now + std::chrono::seconds(1));
    EXPECT_EQ(Info(6).TextChangedAt, firstLook);
    EXPECT_EQ(Described(6), "ended (signal KILL)");
    KillAll();
}

TEST_F(RestartTest, OperatorStopIsNotRestartedAndStuckWorkerIsSeen) {
    pool.Act(command::StartAll{true}, now);
    SharedMem board(name.Get(), BoardSlots);
    ASSERT_TRUE(WaitUntil([&] { return !board.ReadSlot(20).empty(); }));
    // A worker stopped with SIGSTOP keeps its process but its text stands still.
    ASSERT_GT(Info(20).Pid, 0);
    SendSignal(Info(20).Pid, SIGSTOP);
    pool.RefreshTexts(now);
    now += std::chrono::seconds(4);
    pool.RefreshTexts(now);
    EXPECT_EQ(Described(20), "stuck");
    EXPECT_TRUE(Info(20).Stuck);
    // Stop asks, then kills once the grace has passed; a stop is never restarted.
    pool.Act(command::Stop{{20}}, now);
    EXPECT_EQ(Info(20).State, S::Stopping);
    RunAt(now + std::chrono::seconds(2));
    ASSERT_TRUE(SeeEnds([&] { return Info(20).State == S::Ended; }));
    EXPECT_EQ(Described(20), "ended (signal KILL)");
    EXPECT_FALSE(pool.WorkDue());
    KillAll();
}

}  // namespace
