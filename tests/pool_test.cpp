// The manager core with real workers on a board of its own: start, list, terminate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/PollLoop.h"
#include "core/Wording.h"
#include "core/WorkerPool.h"
#include "platform/poll.h"
#include "support/PoolSupport.h"
#include "support/StatusCheck.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string Worker = fs::canonical(LINTACK_PATH).string();
// Its own board, for everything it starts: other programs' workers run beside.
const std::string Board = ProgramBoard();
const std::string TestChild = fs::canonical(TEST_CHILD_PATH).string();

// INT_MIN once the process is gone.
int NiceOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const auto name = text.rfind(')');
    if (name == std::string::npos) return INT_MIN;
    std::istringstream fields(text.substr(name + 2));
    std::string field;
    for (int i = 0; i < 17; ++i) fields >> field;  // fields 3 to 19; nice is field 19
    return std::stoi(field);
}

std::vector<std::string> OpenFilesOf(int pid) {
    std::vector<std::string> targets;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        targets.push_back(fs::read_symlink(entry.path()).string());
    return targets;
}

class PoolTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Whatever a failed test left running is ended here.
        for (int pid : FindProcesses(Worker, Board)) SendSignal(pid, SIGKILL);
    }
    // "Kill Process", and its wait for the workers to end before the board is emptied.
    static void KillAll(WorkerPool& pool) { ASSERT_TRUE(EndPool(pool)); }
    bool AllSlotsPosted(SharedMem& board) {
        for (int i = 0; i < ChannelCount; ++i)
            if (board.ReadSlot(i).rfind(StatusPrefix(i), 0) != 0) return false;
        return true;
    }
    ScopedBoardName name{Board};
    MemoryLog log;
};

TEST_F(PoolTest, StartListAndTerminateAllWorkers) {
    // Each worker must end by its SIGTERM with code 0: the clock stays, so none is killed.
    const CoreClock::time_point now = CoreClock::now();
    const auto clock = [&] { return now; };
    WorkerPool pool(log, now);
    ASSERT_TRUE(pool.BoardIsOpen()) << pool.BoardError();
    log.Lines = {"left from before"};
    pool.Act(command::StartAll{true}, now);
    EXPECT_EQ(log.Lines, Numbered(" process created!"));
    EXPECT_EQ(pool.WorkerCount(), 200);

    // 200 processes, each with exactly its path, kind letter and channel number.
    const auto pids = FindProcesses(Worker, Board);
    ASSERT_EQ(pids.size(), 200u);
    for (int i = 0; i < ChannelCount; ++i) {
        const int pid = pool.Channel(i).Pid;
        EXPECT_EQ(CommandLine(pid),
                  (std::vector<std::string>{WorkerPath, std::string(1, i < 100 ? 'A' : 'F'),
                                            std::to_string(i)}));
    }
    SharedMem board(Board, BoardSlots);
    EXPECT_TRUE(WaitUntil([&] { return AllSlotsPosted(board); }, 30s));

    pool.Act(command::ListState{}, now);
    ASSERT_EQ(log.Lines.size(), 200u);
    for (int i = 0; i < ChannelCount; ++i)
        EXPECT_EQ(log.Lines[i].rfind(std::to_string(i) + ":" + StatusPrefix(i), 0), 0u)
            << log.Lines[i];

    // A second start changes nothing, not even the log.
    const auto listed = log.Lines;
    pool.Act(command::StartAll{false}, now);
    EXPECT_EQ(log.Lines, listed);
    EXPECT_EQ(FindProcesses(Worker, Board).size(), 200u);

    // The terminate goes out at once, with its lines; the board is emptied once all have ended.
    pool.Act(command::KillAll{}, now);
    std::vector<std::string> expected = listed;
    for (const auto& line : Numbered(" process killed!")) expected.push_back(line);
    EXPECT_EQ(log.Lines, expected);
    EXPECT_EQ(pool.WorkerCount(), 0);
    ASSERT_TRUE(Drive(
        pool, [&] { return !pool.KillPending(); }, 20s, true, clock));
    EXPECT_EQ(log.Lines, expected);
    for (int i = 0; i < ChannelCount; ++i) {
        ASSERT_TRUE(pool.Channel(i).LastEnd) << "channel " << i;
        EXPECT_EQ(pool.Channel(i).LastEnd->ExitCode, 0) << "channel " << i;
    }
    for (int pid : pids) EXPECT_FALSE(Exists(pid)) << pid << " still exists (zombie?)";
    for (int i = 0; i < ChannelCount; ++i) EXPECT_EQ(board.ReadSlot(i), "") << i;

    pool.Act(command::ListState{}, now);
    EXPECT_EQ(log.Lines, Numbered(":"));
}

TEST_F(PoolTest, WorkersRunRaisedWithNothingOfTheManagersOpen) {
    platform::UniqueFd leakCandidate(::open("/dev/null", O_RDONLY));  // not close-on-exec
    WorkerPool pool(log, CoreClock::now());
    pool.Act(command::StartAll{true}, CoreClock::now());
    SharedMem board(Board, BoardSlots);
    ASSERT_TRUE(WaitUntil([&] { return AllSlotsPosted(board); }, 30s));
    for (int i : {0, 99, 100, 199}) {
        const int pid = pool.Channel(i).Pid;
        // Raised where the system allows it, normal where it does not.
        const int nice = NiceOf(pid);
        EXPECT_TRUE(nice == -10 || nice == 0) << nice;
        if (::geteuid() == 0) {
            EXPECT_EQ(nice, -10);
        }
        // Standard input on /dev/null, output and error on the manager's pipe for them, and the
        // board: nothing else.
        const auto open = OpenFilesOf(pid);
        for (const auto& target : open)
            EXPECT_TRUE(target == "/dev/null" || target == "/dev/shm/" + Board ||
                        target.rfind("pipe:", 0) == 0)
                << target;
        EXPECT_EQ(open.size(), 4u);
        EXPECT_EQ(std::count_if(open.begin(), open.end(),
                                [](const std::string& t) { return t.rfind("pipe:", 0) == 0; }),
                  2);
    }
}

TEST_F(PoolTest, TerminateWhileIdleEmptiesTheBoardAndLogsNothing) {
    WorkerPool pool(log, CoreClock::now());
    SharedMem board(Board, BoardSlots);
    for (int i = 0; i < ChannelCount; ++i) board.WriteSlot(i, "stale");
    pool.Act(command::KillAll{}, CoreClock::now());
    EXPECT_TRUE(log.Lines.empty());
    EXPECT_FALSE(pool.KillPending());
    for (int i = 0; i < ChannelCount; ++i) EXPECT_EQ(board.ReadSlot(i), "") << i;
}

struct MissingCase {
    const char* label;
    void (*plant)(const fs::path& folder);
    const char* reason;
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.label; }

class PoolMissingWorkerTest : public PoolTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(PoolMissingWorkerTest, LogsEveryChannelAsNotCreated) {
    ScopedWorkFolder folder("");
    GetParam().plant(fs::path(folder.Path()));
    WorkerPool pool(log, CoreClock::now());
    pool.Act(command::StartAll{true}, CoreClock::now());
    EXPECT_EQ(log.Lines, Numbered(std::string(" process could not be created: ") +
                                  "./ChildProcess/Lintack " + GetParam().reason));
    EXPECT_EQ(pool.WorkerCount(), 200);
    EXPECT_TRUE(FindProcesses(Worker, Board).empty());

    log.Lines.clear();
    pool.Act(command::KillAll{}, CoreClock::now());
    EXPECT_EQ(log.Lines, Numbered(" had no process to kill"));
    EXPECT_EQ(pool.WorkerCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Missing, PoolMissingWorkerTest,
    ::testing::Values(MissingCase{"NoFile", [](const fs::path&) {}, "does not exist"},
                      MissingCase{"Directory",
                                  [](const fs::path& f) {
                                      fs::create_directory(f / "ChildProcess/Lintack");
                                  },
                                  "is a directory, not a program"},
                      MissingCase{"NotExecutable",
                                  [](const fs::path& f) {
                                      std::ofstream(f / "ChildProcess/Lintack") << "#!/bin/sh\n";
                                      fs::permissions(
                                          f / "ChildProcess/Lintack",
                                          fs::perms::owner_read | fs::perms::owner_write);
                                  },
                                  "is not executable"}),
    [](const auto& row) { return std::string(row.param.label); });

TEST_F(PoolTest, AWorkerThatIgnoresTerminationStillEnds) {
    // Workers that will not end when asked, posting to the board. The pool's clock is the
    // test's: the kill comes when the grace has passed by that clock, and the board is not
    // given up on before every killed worker was seen to end, however slow the machine.
    CoreClock::time_point now = CoreClock::now();
    WorkerPool::Setup setup;
    setup.Launch = [](const LaunchRequest& request) {
        return StartWorker(TestChild,
                           std::string("stubborn ") + Board + " " + std::to_string(request.Channel),
                           true);
    };
    const auto clock = [&] { return now; };
    WorkerPool pool(log, setup, now);
    pool.Act(command::StartAll{true}, now);
    SharedMem board(Board, BoardSlots);
    // Each posts once it ignores SIGTERM; asked before, it would end by it.
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < ChannelCount; ++i)
            if (board.ReadSlot(i) != "stubborn " + std::to_string(i)) return false;
        return true;
    }));
    std::vector<int> pids;
    for (int i = 0; i < ChannelCount; ++i) pids.push_back(pool.Channel(i).Pid);

    // Every worker is asked, a batch per turn, all at the same moment.
    pool.Act(command::KillAll{}, now);
    for (int turn = 0; turn < ChannelCount; ++turn) pool.OnTimer(now);
    // A second later each is killed, and each end is seen.
    now += std::chrono::seconds(1);
    pool.OnTimer(now);
    EXPECT_TRUE(Drive(
        pool,
        [&] { return std::none_of(pids.begin(), pids.end(), [](int pid) { return Exists(pid); }); },
        20s, false, clock));
    now += std::chrono::seconds(1);
    EXPECT_TRUE(Drive(
        pool, [&] { return !pool.KillPending(); }, 20s, true, clock));
    for (int i = 0; i < ChannelCount; ++i) {
        const ChannelInfo info = pool.Channel(i);
        ASSERT_TRUE(info.LastEnd) << "channel " << i;
        const WorkerEnd& end = *info.LastEnd;
        EXPECT_TRUE(end.Known) << "channel " << i;
        EXPECT_EQ(end.ExitCode, -1) << "channel " << i;
        EXPECT_EQ(end.Signal, SIGKILL) << "channel " << i;
    }
    for (int i = 0; i < ChannelCount; ++i) EXPECT_EQ(board.ReadSlot(i), "") << i;
}

// A worker that writes as fast as it can is read a share per turn: another worker's end is seen
// meanwhile, and its channel keeps only its ring's worth.
TEST_F(PoolTest, AWorkerFloodingItsOutputHoldsUpNoOtherEnd) {
    WorkerPool::Setup setup;
    const Launcher standIns = StandInWorkers(TestChild, Board);
    setup.Launch = [&standIns](const LaunchRequest& request) {
        if (request.Channel == 3)
            return StartWorker("/usr/bin/yes", "flooding", request.HideConsole, request.OutputFd);
        return standIns(request);
    };
    WorkerPool pool(log, setup, CoreClock::now());
    pool.Act(command::StartAll{true}, CoreClock::now());
    ASSERT_TRUE(Drive(
        pool, [&] { return pool.Output(3).LastNumber() > 100000; }, 60s));
    // Read as it comes, without the outputs' pause, so that its pipe does not stay full.
    EXPECT_FALSE(pool.Watches().size() == 1u);
    const int victim = pool.Channel(4).Pid;
    ASSERT_TRUE(SendSignal(victim, SIGKILL));
    // Seen in the first turn of the loop after its handle is ready, the flood going on: the
    // flood is read a bounded share per turn, and never before an end.
    const auto ends = pool.Watches().front();
    ASSERT_EQ(ends.Token, WorkerProcesses::EndsToken);
    std::vector<platform::PollEntry> ended{{ends.Fd}};
    ASSERT_FALSE(platform::Poll(ended, CoreClock::now() + 30s));
    ASSERT_TRUE(ended[0].Ready);
    PollLoop loop;
    loop.Add(pool);
    ASSERT_FALSE(loop.RunOnce(CoreClock::now() + 30s));
    EXPECT_EQ(pool.Channel(4).State, ChannelState::Ended);
    EXPECT_TRUE(Drive(
        pool, [&] { return pool.Channel(4).State == ChannelState::Ended; }, 30s));
    const auto kept = pool.Output(3).Last(OutputRing::MostLines + 1);
    EXPECT_EQ(kept.size(), OutputRing::MostLines);
    EXPECT_LE(pool.Output(3).Bytes(), OutputRing::MostBytes);
    EXPECT_EQ(kept.back().Text, "flooding");
    EXPECT_TRUE(EndPool(pool));
}

// Workers that write a line now and then are read together after a pause, not a wake of the
// loop for each line: once what was there has been read, the loop watches only the ends until
// the pause has passed, and reads what came meanwhile then.
TEST_F(PoolTest, OutputsAreReadTogetherAfterAPause) {
    WorkerPool pool(log, CoreClock::now());
    pool.Act(command::StartAll{true}, CoreClock::now());
    auto outputWatched = [&] {
        const auto watches = pool.Watches();
        return std::any_of(watches.begin(), watches.end(), [](const Watch& watch) {
            return watch.Token == WorkerProcesses::OutputToken;
        });
    };
    ASSERT_TRUE(outputWatched());
    ASSERT_TRUE(Drive(pool, [&] { return pool.Output(0).LastNumber() >= 2; }));
    // The turn that read it rests the outputs, and the pool's deadline ends the rest.
    ASSERT_TRUE(Drive(pool, [&] { return !outputWatched(); }));
    ASSERT_TRUE(pool.Deadline());
    const auto before = pool.Output(0).LastNumber();
    ASSERT_TRUE(Drive(pool, [&] { return pool.Output(0).LastNumber() > before; }));
    KillAll(pool);
}

// A start-all asked while a kill is pending runs once the kill is done, a few channels a turn of
// the loop (so that no turn holds a window's loop for 200 starts), its log lines in order; a kill
// while it goes out leaves the rest unstarted.
TEST_F(PoolTest, AStartAskedDuringAKillGoesOutOverTurnsInOrder) {
    WorkerPool::Setup setup;
    setup.StartsPerTurn = 10;
    WorkerPool pool(log, setup, CoreClock::now());
    pool.Act(command::StartAll{true}, CoreClock::now());
    pool.Act(command::KillAll{}, CoreClock::now());
    pool.Act(command::StartAll{true}, CoreClock::now());
    ASSERT_EQ(pool.Bank(), BankState::StoppingToStart);
    auto started = [&] {
        int count = 0;
        for (std::int32_t i = 0; i < ChannelCount; ++i) count += pool.Channel(i).Pid > 0;
        return count;
    };
    ASSERT_TRUE(Drive(pool, [&] { return pool.Bank() == BankState::Running; }));
    EXPECT_GT(started(), 0);
    EXPECT_LT(started(), ChannelCount);
    ASSERT_TRUE(Drive(pool, [&] { return started() == ChannelCount; }));
    EXPECT_EQ(log.Lines, Numbered(" process created!"));

    pool.Act(command::KillAll{}, CoreClock::now());
    pool.Act(command::StartAll{true}, CoreClock::now());
    ASSERT_TRUE(Drive(pool, [&] { return pool.Bank() == BankState::Running; }));
    const int first = started();
    ASSERT_LT(first, ChannelCount);
    std::vector<int> pids;
    for (std::int32_t i = 0; i < ChannelCount; ++i)
        if (pool.Channel(i).Pid > 0) pids.push_back(pool.Channel(i).Pid);
    log.Lines.clear();
    pool.Act(command::KillAll{}, CoreClock::now());
    ASSERT_TRUE(Drive(pool, [&] { return pool.Bank() == BankState::Idle; }));
    EXPECT_EQ(
        std::count_if(log.Lines.begin(), log.Lines.end(),
                      [](const std::string& line) { return line.ends_with(" process killed!"); }),
        first);
    EXPECT_TRUE(WaitUntil([&] {
        return std::none_of(pids.begin(), pids.end(), [](int pid) { return Exists(pid); });
    }));
}

TEST_F(PoolTest, StoppedAndSelfEndedWorkersAreHandled) {
    WorkerPool pool(log, CoreClock::now());
    pool.Act(command::StartAll{true}, CoreClock::now());
    SharedMem board(Board, BoardSlots);
    ASSERT_TRUE(WaitUntil([&] { return AllSlotsPosted(board); }, 30s));
    const int stopped = pool.Channel(7).Pid;
    const int gone = pool.Channel(150).Pid;
    SendSignal(stopped, SIGSTOP);
    SendSignal(gone, SIGKILL);
    // A worker that ended by itself is reaped, and keeps its entry and its last text.
    EXPECT_TRUE(Drive(pool, [&] { return !Exists(gone); }));
    EXPECT_EQ(board.ReadSlot(150).rfind(StatusPrefix(150), 0), 0u);

    if (::geteuid() == 0) {
        EXPECT_EQ(NiceOf(stopped), -10);
    }
    log.Lines.clear();
    pool.Act(command::KillAll{}, CoreClock::now());
    EXPECT_EQ(log.Lines, Numbered(" process killed!"));
    // Asked to end, it is back at the manager's priority: it cannot end while stopped, so it is
    // there to be looked at until the grace is over.
    const int own = NiceOf(::getpid());
    EXPECT_TRUE(Drive(pool, [&] { return NiceOf(stopped) == own; }));
    EXPECT_TRUE(Drive(pool, [&] {
        return !pool.KillPending() && FindProcesses(Worker, Board).empty() && !Exists(stopped);
    }));
    EXPECT_EQ(board.ReadSlot(7), "");
}

// With SIGCHLD ignored the kernel takes a worker's status itself; the pool still sees the end,
// says the status is unknown, and is done with the handle.
TEST_F(PoolTest, AnEndWhoseStatusTheKernelTookIsStillAnEnd) {
    struct RestoreChild {
        ~RestoreChild() { ::signal(SIGCHLD, SIG_DFL); }
    } restore;
    ::signal(SIGCHLD, SIG_IGN);
    WorkerPool pool(log, CoreClock::now());
    pool.Act(command::StartAll{true}, CoreClock::now());
    const int pid = pool.Channel(5).Pid;
    SendSignal(pid, SIGKILL);
    ASSERT_TRUE(Drive(pool, [&] { return pool.Channel(5).State != ChannelState::Running; }));
    EXPECT_EQ(wording::DescribeState(pool.Channel(5), pool.Now()), "ended (exit status unknown)");
    // The other 199 handles and their output's pipes are watched; nothing of channel 5's.
    EXPECT_EQ(pool.WatchedDescriptors(), 2 * 199u);
    KillAll(pool);
    EXPECT_TRUE(WaitUntil([&] { return FindProcesses(Worker, Board).empty(); }));
}

TEST_F(PoolTest, ShownWorkersWithoutAWindowWriteToTheManagersOutput) {
    Child host = Child::Start(TestChild, {"pool-host", "shown"});
    std::set<std::string> wanted{"started", "[CH 000]ARS Wait....0", "[CH 099]ARS Wait....0",
                                 "[CH 100]FAX Wait....0", "[CH 199]FAX Wait....0"};
    while (!wanted.empty()) {
        auto line = host.ReadLine(30s);
        ASSERT_TRUE(line) << "still waiting for " << *wanted.begin();
        wanted.erase(*line);
    }
    host.Process().Kill();
    host.Wait();
    EXPECT_TRUE(WaitUntil([&] { return FindProcesses(Worker, Board).empty(); }, 30s));
}

TEST_F(PoolTest, NoDescriptorOrZombieIsLeftOverManyRounds) {
    WorkerPool pool(log, CoreClock::now());
    // The first round opens what is kept for good (/dev/null for hidden workers).
    pool.Act(command::StartAll{true}, CoreClock::now());
    KillAll(pool);
    const int before = CountOpenFds();
    for (int round = 0; round < 20; ++round) {
        pool.Act(command::StartAll{true}, CoreClock::now());
        KillAll(pool);
    }
    EXPECT_EQ(CountOpenFds(), before);
    EXPECT_TRUE(FindProcesses(Worker, Board).empty());
}

}  // namespace
