// The rolling restart and outdated workers: batches that wait for their new workers to post,
// never more channels down than allowed (checked at every state change of a whole run), halting
// on a new program that does not come up, and what ends or refuses a rollout. Stand-in workers
// post to a board of the test's own; where a deadline is tried, the pool's clock is the test's.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "board/Unitsharedmem.h"
#include "core/ChannelList.h"
#include "core/ChannelRow.h"
#include "core/RolloutStates.h"
#include "core/WorkerPool.h"
#include "support/PoolSupport.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

using R = RolloutState;
using E = RolloutEvent;
using A = RolloutAction;

TEST(RolloutTable, OneAtATimeAndOnlyARunningOneMoves) {
    for (int s = 0; s < RolloutStateCount; ++s)
        for (int e = 0; e < RolloutEventCount; ++e) {
            const auto state = static_cast<R>(s);
            const auto event = static_cast<E>(e);
            const auto move = NextRolloutMove(state, event);
            SCOPED_TRACE(std::string(RolloutWord(state)) + ", event " + std::to_string(e));
            if (event == E::Begin) {
                EXPECT_EQ(move.Action, state == R::Renewing ? A::Refuse : A::StartBatch);
                EXPECT_EQ(move.Next, R::Renewing);
            } else if (state != R::Renewing) {
                EXPECT_EQ(move.Action, A::Ignore);
                EXPECT_EQ(move.Next, state);
            }
        }
    EXPECT_EQ(NextRolloutMove(R::Renewing, E::TooLate).Next, R::Halted);
    EXPECT_EQ(NextRolloutMove(R::Renewing, E::End).Next, R::Ended);
    EXPECT_EQ(NextRolloutMove(R::Renewing, E::LastReady).Next, R::Done);
}

const std::string TestChild = fs::canonical(TEST_CHILD_PATH).string();

// What the launcher starts from the moment it is set: the worker that posts, one that never
// does, one that ends at once, one that posts the one text its channel always has.
enum class Program { Posts, Silent, ExitsAtOnce, SameText };

class RolloutTest : public ::testing::Test {
protected:
    void TearDown() override {
        EndPool(pool, [this] { return Now(); });
    }

    WorkerPool::Setup MakeSetup() {
        WorkerPool::Setup setup;
        setup.BoardName = name.Get();
        setup.Launch = [this](const LaunchRequest& request) {
            const std::string channel = std::to_string(request.Channel);
            std::string arguments = "post " + name.Get() + " " +
                                    std::string(1, KindLetter(request.Channel)) + " " + channel;
            if (Starts == Program::Silent) arguments = "silent " + name.Get() + " " + channel;
            if (Starts == Program::ExitsAtOnce) arguments = "exit 3";
            if (Starts == Program::SameText)
                arguments = "hold " + name.Get() + " " + channel + " same-" + channel;
            return StartWorker(TestChild, arguments, request.HideConsole, request.OutputFd);
        };
        setup.JitterSeed = 7;
        return setup;
    }
    CoreClock::time_point Now() const { return FakeNow ? *FakeNow : CoreClock::now(); }
    bool Run(const std::function<bool()>& done, std::chrono::milliseconds bound = 60s) {
        return Drive(pool, done, bound, true, [this] { return Now(); });
    }
    // What the driver does with the clock left alone: sees ended workers and what they wrote,
    // runs nothing due, and looks at `done` at least every few milliseconds, since a post to
    // the board wakes nobody.
    bool SeeUntil(const std::function<bool()>& done) {
        return WaitUntil([&] {
            Drive(pool, done, 5ms, false, [this] { return Now(); });
            return done();
        });
    }
    // Moves the test's clock to `when` and runs what is due then.
    void RunAt(CoreClock::time_point when) {
        FakeNow = when;
        for (int turn = 0; turn < 100; ++turn) {
            const auto due = pool.Deadline();
            if (turn > 0 && (!due || *due > when)) break;
            pool.OnTimer(when);
        }
    }
    void StartAll() {
        ASSERT_TRUE(pool.Act(command::StartAll{true}, Now()));
        // Every worker has posted: a rollout's readiness is about new texts.
        ASSERT_TRUE(Run([&] {
            pool.RefreshTexts(Now());
            for (std::int32_t i = 0; i < ChannelCount; ++i)
                if (pool.Channel(i).Text.empty()) return false;
            return true;
        }));
    }
    Outcome Roll(const std::vector<std::int32_t>& channels, int mostDown = 10,
                 std::chrono::seconds within = 10s) {
        RolloutRequest request;
        request.Channels = channels;
        request.MostDown = mostDown;
        request.ReadyWithin = within;
        request.AskedBy = "the test";
        return pool.Act(command::RollingRestart{request}, Now());
    }
    bool Over() const { return pool.CurrentRollout().State != R::Renewing; }
    std::vector<int> Pids() const {
        std::vector<int> pids;
        for (std::int32_t i = 0; i < ChannelCount; ++i) pids.push_back(pool.Channel(i).Pid);
        return pids;
    }
    bool LogHas(const std::string& start) const {
        return std::any_of(log.Lines.begin(), log.Lines.end(),
                           [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    }

    ScopedBoardName name;
    MemoryLog log;
    std::optional<CoreClock::time_point> FakeNow;
    Program Starts = Program::Posts;
    WorkerPool pool{log, MakeSetup(), CoreClock::now()};
};

std::vector<std::int32_t> Range(std::int32_t from, std::int32_t to) {
    std::vector<std::int32_t> channels;
    for (std::int32_t c = from; c <= to; ++c) channels.push_back(c);
    return channels;
}

// Over a whole run, at every move of every channel: never more of the named channels without a
// running worker than allowed, a batch begun only once the one before has its new workers, and
// every named channel renewed, with channels already down at the start taken first.
TEST_F(RolloutTest, NeverMoreDownThanAllowedAtAnyMoveOfAWholeRun) {
    StartAll();
    struct Case {
        const char* label;
        std::vector<std::int32_t> channels;
        int mostDown;
        std::vector<std::int32_t> stoppedFirst;
    };
    const Case cases[] = {
        {"all 200, 10 at a time", Range(0, 199), 10, {}},
        {"a few, 3 at a time, with some stopped", Range(20, 49), 3, {22, 40}},
        {"more stopped than may be down", Range(100, 119), 4, {101, 103, 105, 107, 109, 111}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.stoppedFirst.empty()) {
            pool.Act(command::Stop{c.stoppedFirst}, Now());
            ASSERT_TRUE(Run([&] {
                return std::all_of(c.stoppedFirst.begin(), c.stoppedFirst.end(),
                                   [&](std::int32_t ch) { return pool.Channel(ch).Pid == 0; });
            }));
        }
        const ChannelSet named = SetOf(c.channels);
        const auto before = Pids();
        const std::size_t downAtStart = c.stoppedFirst.size();
        std::size_t mostSeen = 0;
        bool badBatch = false;
        int lastBatch = 0;
        std::vector<std::int32_t> previous;
        Connection moves = pool.Events.ChannelChanged.Connect([&](std::int32_t) {
            std::size_t down = 0;
            for (std::int32_t ch : c.channels)
                if (pool.Channel(ch).State != ChannelState::Running) ++down;
            mostSeen = std::max(mostSeen, down);
        });
        Connection batches = pool.Events.RolloutMoved.Connect([&] {
            const Rollout& now = pool.CurrentRollout();
            if (now.Batch == lastBatch) return;
            // The batch before has its new workers, each posting.
            for (std::int32_t ch : previous) {
                const ChannelInfo info = pool.Channel(ch);
                if (info.State != ChannelState::Running || info.Pid == before[ch]) badBatch = true;
            }
            if (now.Current.size() > static_cast<std::size_t>(c.mostDown)) badBatch = true;
            lastBatch = now.Batch;
            previous.clear();
            for (const auto& member : now.Current) previous.push_back(member.Channel);
        });
        ASSERT_TRUE(Roll(c.channels, c.mostDown));
        ASSERT_TRUE(Run([&] { return Over(); }, 120s));
        const Rollout& done = pool.CurrentRollout();
        EXPECT_EQ(done.State, R::Done) << done.Outcome;
        EXPECT_EQ(done.Renewed, c.channels.size());
        EXPECT_EQ(done.WereDown, c.stoppedFirst);
        EXPECT_FALSE(badBatch);
        EXPECT_LE(mostSeen, std::max<std::size_t>(c.mostDown, downAtStart));
        EXPECT_GE(mostSeen, 1u);
        const auto after = Pids();
        for (std::int32_t ch = 0; ch < ChannelCount; ++ch) {
            EXPECT_NE(after[ch], 0) << ch;
            if (named.test(static_cast<std::size_t>(ch))) {
                EXPECT_NE(after[ch], before[ch]) << ch;
            } else {
                EXPECT_EQ(after[ch], before[ch]) << ch;
            }
        }
        EXPECT_TRUE(LogHas("rolling restart of " + NameChannels(named) + " done: ")) << c.label;
    }
}

// A channel that ends by itself after its batch (restart off: it stays down) counts against the
// room for the next batch, which takes one channel fewer.
TEST_F(RolloutTest, AChannelDownOutsideTheBatchLeavesLessRoom) {
    StartAll();
    FakeNow = CoreClock::now();
    // The new workers never post: the test posts for them, so that no batch is ready before it
    // says so.
    Starts = Program::Silent;
    ASSERT_TRUE(Roll(Range(0, 29), 10));
    SharedMem board(name.Get(), BoardSlots);
    // Once the batch's new workers run, their posts, and what the rollout makes of them at its
    // next look: the clock moves only here.
    auto post = [&](std::int32_t first) {
        ASSERT_TRUE(SeeUntil([&] {
            for (std::int32_t ch = first; ch < first + 10; ++ch)
                if (pool.Channel(ch).State != ChannelState::Running) return false;
            return true;
        }));
        for (std::int32_t ch = first; ch < first + 10; ++ch) board.WriteSlot(ch, "posted");
        RunAt(*FakeNow + 50ms);
    };
    post(0);
    ASSERT_EQ(pool.CurrentRollout().Batch, 2) << pool.CurrentRollout().Outcome;
    // Renewed, then ended from outside; nothing restarts it.
    ASSERT_TRUE(SendSignal(pool.Channel(3).Pid, SIGKILL));
    ASSERT_TRUE(SeeUntil([&] { return pool.Channel(3).State == ChannelState::Ended; }));
    post(10);
    const Rollout& now = pool.CurrentRollout();
    ASSERT_EQ(now.Batch, 3) << now.Outcome;
    EXPECT_EQ(now.Current.size(), 9u);
    int down = 0;
    for (std::int32_t ch = 0; ch < 30; ++ch)
        down += pool.Channel(ch).State != ChannelState::Running;
    EXPECT_EQ(down, 10);
}

// A new worker whose first text is the one its old worker left (as a worker restarted within its
// first second posts) has posted all the same: the slot was emptied before it started.
TEST_F(RolloutTest, AFirstTextLikeTheLastOneCounts) {
    Starts = Program::SameText;
    StartAll();
    EXPECT_EQ(pool.Channel(7).Text, "same-7");
    ASSERT_TRUE(Roll(Range(0, 19), 10));
    ASSERT_TRUE(Run([&] { return Over(); }));
    EXPECT_EQ(pool.CurrentRollout().State, R::Done) << pool.CurrentRollout().Outcome;
    SharedMem board(name.Get(), BoardSlots);
    EXPECT_EQ(board.ReadSlot(7), "same-7");
}

// A new program that does not come up halts the rollout: nothing after its batch is touched,
// the batch is the restart policy's, and a post that comes later does not take it further.
TEST_F(RolloutTest, ABatchNotReadyInTimeHaltsIt) {
    struct Case {
        const char* label;
        Program program;
        bool restartOn;
        bool halted_at_once;  // its workers ended, and nothing starts them again
        const char* why;
    };
    const Case cases[] = {
        {"never posts", Program::Silent, false, false, "did not post within 10 s"},
        {"exits at once, restart off", Program::ExitsAtOnce, false, true,
         "lost their workers, and nothing starts new ones"},
        {"exits at once, restart on", Program::ExitsAtOnce, true, false,
         "did not post within 10 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeNow.reset();
        Starts = Program::Posts;
        pool.Act(command::SetRestart{c.restartOn}, Now());
        StartAll();
        const auto before = Pids();
        FakeNow = CoreClock::now();
        Starts = c.program;
        ASSERT_TRUE(Roll(Range(0, 29), 10, 10s));
        // The old workers end and the new ones start (and end, when they do at once); the
        // clock stands still meanwhile.
        ASSERT_TRUE(Run([&] {
            for (std::int32_t ch = 0; ch < 10; ++ch) {
                const auto state = pool.Channel(ch).State;
                if (state == ChannelState::Stopping) return false;
                if (c.halted_at_once && state != ChannelState::Ended) return false;
            }
            return true;
        }));
        if (c.halted_at_once) {
            RunAt(*FakeNow + 1s);
        } else {
            RunAt(*FakeNow + 9s);
            EXPECT_FALSE(Over());
            RunAt(*FakeNow + 2s);
        }
        const Rollout& halted = pool.CurrentRollout();
        ASSERT_EQ(halted.State, R::Halted) << halted.Outcome;
        EXPECT_EQ(halted.NotReady, Range(0, 9));
        EXPECT_EQ(halted.Batch, 1);
        EXPECT_EQ(halted.Renewed, 0u);
        EXPECT_NE(halted.Outcome.find(c.why), std::string::npos) << halted.Outcome;
        EXPECT_TRUE(LogHas("rolling restart halted at batch 1: 0-9 "));
        for (std::int32_t ch = 10; ch < 30; ++ch) EXPECT_EQ(pool.Channel(ch).Pid, before[ch]);
        if (c.restartOn) {
            // Left to the restart policy, which goes on trying.
            EXPECT_TRUE(pool.Channel(5).State == ChannelState::Restarting ||
                        pool.Channel(5).State == ChannelState::Running);
        }
        // Posting late, as a program that takes 30 s to come up does, moves nothing on.
        if (c.program == Program::Silent) {
            SharedMem board(name.Get(), BoardSlots);
            for (std::int32_t ch = 0; ch < 10; ++ch)
                board.WriteSlot(ch, "late " + std::to_string(ch));
            RunAt(*FakeNow + 30s);
            EXPECT_EQ(pool.CurrentRollout().State, R::Halted);
            for (std::int32_t ch = 10; ch < 30; ++ch) EXPECT_EQ(pool.Channel(ch).Pid, before[ch]);
        }
        FakeNow.reset();
        EndPool(pool);
        log.Lines.clear();
    }
}

// What is refused: numbers out of range, no channels, a bank not started, a second rollout
// while one runs (naming the first), an abort with none running.
TEST_F(RolloutTest, RefusesWhatCannotBeDone) {
    EXPECT_EQ(Roll({1, 2}).Error,
              "no workers have been started: nothing can be acted on before start-all");
    StartAll();
    FakeNow = CoreClock::now();
    struct Case {
        const char* label;
        std::vector<std::int32_t> channels;
        int mostDown;
        std::chrono::seconds within;
        const char* error;
    };
    const Case cases[] = {
        {"none down", {1}, 0, 10s, "at most 1 to 200 channels may be down at once, not 0"},
        {"negative", {1}, -3, 10s, "at most 1 to 200 channels may be down at once, not -3"},
        {"above 200", {1}, 201, 10s, "at most 1 to 200 channels may be down at once, not 201"},
        {"ready at once", {1}, 10, 0s, "a batch must be ready within 1 to 3600 seconds, not 0"},
        {"no channels", {}, 10, 10s, "a rolling restart needs channels to renew"},
        {"no such channel", {200}, 10, 10s, "there is no channel 200 (0 to 199)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Roll(c.channels, c.mostDown, c.within).Error, c.error) << c.label;
    EXPECT_EQ(pool.CurrentRollout().State, R::None);
    EXPECT_EQ(pool.Act(command::AbortRollout{"the test"}, Now()).Error, "no rolling restart runs");
    Starts = Program::Silent;
    ASSERT_TRUE(Roll(Range(0, 49), 5));
    const Outcome second = Roll(Range(100, 110));
    EXPECT_EQ(second.Error,
              "a rolling restart of 0-49 runs already, asked by the test (batch 1 of 10, 0 of 50 "
              "channels renewed); end it with corvanectl restart --abort");
    EXPECT_EQ(pool.CurrentRollout().Asked.Channels, Range(0, 49));
}

// Kill Process, Create Process, kill-all, a stop and the operator's abort each end a rollout
// first, with a log line; what was restarted goes on as it goes.
TEST_F(RolloutTest, CommandsOnTheBankEndItFirst) {
    struct Case {
        const char* label;
        Command command;
        const char* line;
    };
    const Case cases[] = {
        {"abort", command::AbortRollout{"uid 0 (process 1)"},
         "rolling restart aborted by uid 0 (process 1) (batch 1 of 20"},
        {"stop", command::Stop{{150}}, "rolling restart ended by a stop of 150 (batch 1"},
        {"create", command::StartAll{true},
         "rolling restart ended by Create Process (start-all) (batch 1"},
        {"kill", command::KillAll{}, "rolling restart ended by Kill Process (kill-all) (batch 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StartAll();
        ASSERT_TRUE(Roll(Range(0, 199)));
        EXPECT_TRUE(pool.Act(c.command, Now())) << c.label;
        // Ended, it has nothing left to do.
        EXPECT_EQ(pool.CurrentRollout().State, R::Ended);
        EXPECT_TRUE(pool.CurrentRollout().Current.empty());
        EXPECT_TRUE(LogHas(c.line)) << (log.Lines.empty() ? "" : log.Lines.back());
        EXPECT_FALSE(pool.Act(command::AbortRollout{"the test"}, Now()));
        EndPool(pool);
        log.Lines.clear();
    }
}

// A worker whose program file was replaced after it started is outdated; "outdated" names those
// channels, and a rolling restart of them renews just those.
TEST(Outdated, AReplacedProgramIsFoundAndRenewed) {
    ScopedBoardName name;
    ScopedTempFolder folder;
    const std::string program = folder.Path() + "/worker";
    fs::copy_file(TestChild, program);
    MemoryLog log;
    WorkerPool::Setup setup;
    setup.BoardName = name.Get();
    setup.Launch = [&](const LaunchRequest& request) {
        return StartWorker(program,
                           "post " + name.Get() + " " +
                               std::string(1, KindLetter(request.Channel)) + " " +
                               std::to_string(request.Channel),
                           request.HideConsole, request.OutputFd);
    };
    WorkerPool pool(log, setup, CoreClock::now());
    ASSERT_TRUE(pool.Act(command::StartAll{true}, CoreClock::now()));
    auto run = [&](const std::function<bool()>& done) { return Drive(pool, done, 60s); };
    ASSERT_TRUE(run([&] { return pool.Channel(199).Pid != 0; }));
    // A look or two passes: nothing was replaced.
    int read = 0;
    Connection counted = pool.Events.BoardRead.Connect([&] { ++read; });
    ASSERT_TRUE(run([&] { return read >= 2; }));
    EXPECT_EQ(pool.OutdatedChannels().count(), 0u);
    EXPECT_FALSE(pool.Channel(3).Outdated);

    // Replaced as a package manager replaces it: a new file renamed over the path.
    fs::copy_file(TestChild, program + ".new");
    fs::rename(program + ".new", program);
    ASSERT_TRUE(run([&] { return pool.OutdatedChannels().count() == ChannelCount; }));
    EXPECT_TRUE(pool.Channel(3).Outdated);
    EXPECT_TRUE(MakeChannelRow(pool.Channel(3), CoreClock::now()).Outdated);
    EXPECT_TRUE(std::any_of(log.Lines.begin(), log.Lines.end(), [&](const std::string& line) {
        return line == program +
                           " was replaced: 200 workers run the program it was; corvanectl "
                           "restart outdated --rolling renews them";
    }));

    // Some renewed by hand: only the rest stay outdated, and the word names just those.
    pool.Act(command::Restart{Range(0, 149)}, CoreClock::now());
    ASSERT_TRUE(run([&] { return pool.OutdatedChannels().count() == 50; }));
    std::string error;
    const auto named = ParseChannelList("outdated", error, pool.OutdatedChannels());
    ASSERT_TRUE(named) << error;
    EXPECT_EQ(NameChannels(*named), "150-199");
    EXPECT_EQ(NameChannels(*ParseChannelList("5,outdated", error, pool.OutdatedChannels())),
              "5,150-199");

    RolloutRequest request;
    request.Channels = ChannelsOf(*named);
    request.AskedBy = "the test";
    ASSERT_TRUE(pool.Act(command::RollingRestart{request}, CoreClock::now()));
    ASSERT_TRUE(run([&] { return pool.CurrentRollout().State != R::Renewing; }));
    EXPECT_EQ(pool.CurrentRollout().State, R::Done) << pool.CurrentRollout().Outcome;
    ASSERT_TRUE(run([&] { return pool.OutdatedChannels().none(); }));
    EndPool(pool);
}

}  // namespace
