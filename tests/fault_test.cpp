// Load held, faults survived, bad input tried: the whole system under stress, with real
// workers on a board of its own. Short by default; `--minutes N` stretches the load and the
// generated input over about N minutes. Ends with a table of what it did and what it saw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "board/Unitsharedmem.h"
#include "core/WorkerPool.h"
#include "platform/pipe.h"
#include "support/PoolSupport.h"
#include "support/StatusCheck.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Both paths are made canonical while the program's globals are set up. If the file does not
// exist, fs::canonical throws there, so the program ends before any test has run.
const std::string Worker = fs::canonical(LINTACK_PATH).string();
// Its own board, for everything it starts: other programs' workers run beside.
const std::string Board = ProgramBoard();
const std::string Helper = fs::canonical(TEST_CHILD_PATH).string();
// The first factor is widened before the multiplication, so the product is worked out as long
// long. With 200 slots of 512 bytes this comes to 102400 bytes, the size the tests expect of an
// intact board.
constexpr long long BoardBytes = static_cast<long long>(BoardSlots) * SlotSize;

// Set once in main before the tests run and only read afterwards. A word that atof cannot read
// gives 0, which means the short form.
double Minutes = 0;  // 0: the short form

// A duration: `shortForm` normally, `share` of the long run's minutes with --minutes.
std::chrono::milliseconds Budget(std::chrono::milliseconds shortForm, double share) {
    if (Minutes <= 0) return shortForm;
    // The short form is also the floor of the long one. With 10 minutes and a share of 0.3 this
    // gives 10 * 60000 * 0.3 = 180000 ms, three minutes; with 0.1 minutes it would be 1800 ms, so
    // a short form of 5 s wins. The shares handed out in this file (0.3, 0.05, 0.3, 0.05 and 0.25)
    // add up to 0.95, so a new timed test has little left to take.
    return std::max(shortForm,
                    std::chrono::milliseconds(static_cast<long long>(Minutes * 60000.0 * share)));
}

// One line of the closing table: the group of the test, what was tried, how much of it was done,
// and what came of it.
struct ReportRow {
    std::string area, check, did, saw;
};
// The rows live in a function's static, made at the first call, so there is no order of global
// construction to mind. They stay in the order in which the tests added them.
std::vector<ReportRow>& Report() {
    static std::vector<ReportRow> rows;
    return rows;
}
// The tests call this as their last step. A failed ASSERT returns from the test before it gets
// here, so that test has no row in the table; a failed EXPECT still leaves one, with the bad
// counts in it.
void Note(std::string area, std::string check, std::string did, std::string saw) {
    Report().push_back({std::move(area), std::move(check), std::move(did), std::move(saw)});
}

// Cells go out as they are, without escaping, so a text passed to Note must hold no line break if
// its row is to stay whole. This is why NoRoomForTheBoard cuts the output it quotes at the first
// newline.
std::string ReportTable() {
    std::ostringstream out;
    out << "| area | case | did | saw |\n|---|---|---|---|\n";
    for (const auto& row : Report())
        out << "| " << row.area << " | " << row.check << " | " << row.did << " | " << row.saw
            << " |\n";
    return out.str();
}

// TearDown of a global environment runs once the tests are over, so the table holds the rows of
// all that got as far as Note. googletest owns the object and deletes it. The file at REPORT_PATH
// is truncated on opening, so it holds the last run alone.
class PrintReport : public ::testing::Environment {
public:
    void TearDown() override {
        const std::string table = ReportTable();
        std::printf("\n%s", table.c_str());
        std::ofstream(REPORT_PATH) << table;
    }
};

// Bytes in blocks the allocator has handed out. mallinfo2 has size_t fields, where those of the
// older mallinfo are ints that wrap on a large heap. Blocks big enough to be mapped on their own
// are counted in another field and do not show here.
long long HeapInUse() { return static_cast<long long>(mallinfo2().uordblks); }

// Resident memory as the kernel reports it. Each line of the status file is a key, then its value;
// the key is read as one word, and the rest of an unwanted line is skipped so that the next read
// starts at a key again. Without a VmRSS line the result is 0.
long long RssKiB() {
    std::ifstream in("/proc/self/status");
    std::string key;
    long long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

// True when each slot starts with the prefix of its own channel, so a text that landed in a
// neighbour's slot counts as not posted. rfind with position 0 can match only at the start, which
// makes it a plain "starts with".
bool AllPosted(SharedMem& board) {
    for (int i = 0; i < ChannelCount; ++i)
        if (board.ReadSlot(i).rfind(StatusPrefix(i), 0) != 0) return false;
    return true;
}

// The slots are read one after another, not as one picture, so the answer is firm only when nobody
// is posting any more, as after KillAll.
bool AllEmpty(SharedMem& board) {
    for (int i = 0; i < ChannelCount; ++i)
        if (!board.ReadSlot(i).empty()) return false;
    return true;
}

class FaultTest : public ::testing::Test {
protected:
    // A run that was killed never reached its TearDown and may have left its board behind; each
    // test must begin without one, since several look at who makes it.
    void SetUp() override { RemoveSegment(Board); }
    // Helpers end with their Child objects; workers may have been started by a pool or a
    // manager core that is gone, so any left are found by their program and this program's
    // board, which no other program's workers post to.
    void TearDown() override {
        // SIGKILL also ends a worker that a test left stopped with SIGSTOP, which SIGTERM would
        // not do until it was continued. The wait comes before the board's removal because a
        // worker still running can make the board anew under the same name, and the next test
        // would find it.
        for (int pid : FindProcesses(Worker, Board)) SendSignal(pid, SIGKILL);
        WaitUntil([] { return FindProcesses(Worker, Board).empty(); });
        RemoveSegment(Board);
    }
    // "Kill Process", and its wait for the workers to end before the board is emptied.
    static void KillAll(
        WorkerPool& pool,
        const std::function<CoreClock::time_point()>& clock = [] { return CoreClock::now(); }) {
        // Act only starts the termination; Drive then runs the pool until nothing is pending. Both
        // take their time from `clock`, so a test that hands in a clock that stands still keeps
        // the pool's own time limits from passing. A failed ASSERT leaves this helper alone, and
        // the calling test goes on.
        pool.Act(command::KillAll{}, clock());
        ASSERT_TRUE(Drive(
            pool, [&] { return !pool.KillPending(); }, 30s, true, clock));
    }
    // Pools are given this log by reference. As a member of the fixture it outlives the pools,
    // which are locals of the test bodies.
    MemoryLog log;
};

// ---- Load held

TEST_F(FaultTest, ListingWhileAllWorkersPost) {
    WorkerPool pool(log, CoreClock::now());
    SharedMem board(Board, BoardSlots);
    pool.Act(command::StartAll{true}, CoreClock::now());
    ASSERT_TRUE(WaitUntil([&] { return AllPosted(board); }, 30s));
    // One StatusCheck sees all the lists, because a count that goes backwards shows only against
    // the text the same channel had in an earlier list.
    StatusCheck check;
    long long lists = 0;
    const auto until = std::chrono::steady_clock::now() + Budget(5s, 0.3);
    while (std::chrono::steady_clock::now() < until) {
        pool.Act(command::ListState{}, CoreClock::now());
        // The size is 200 after every list although nothing here clears the log: a list takes the
        // place of the lines before it. Line i belongs to channel i, which is what the loop below
        // relies on.
        ASSERT_EQ(log.Lines.size(), 200u);
        for (int i = 0; i < ChannelCount; ++i) check.SeeLine(i, log.Lines[i]);
        ++lists;
    }
    KillAll(pool);
    EXPECT_EQ(check.Problems(), 0) << check.FirstProblem();
    // The lists began only after every slot had been posted to and ended before KillAll, so an
    // empty text would mean that a reader saw a slot halfway through a change.
    EXPECT_EQ(check.Empty(), 0);
    Note("load held", "list state as fast as possible while 200 workers post",
         std::to_string(lists) + " lists, " + std::to_string(check.Texts()) + " texts",
         std::to_string(check.Malformed()) + " malformed, " + std::to_string(check.Backwards()) +
             " counts backwards");
}

// The writers use a board of their own name, so the fixture's cleanup does not cover them. The
// name is declared before the writers and the board and is therefore destroyed after both.
TEST_F(FaultTest, ReadsWhileWritersSprint) {
    // Workers post once a second; writers that post as fast as they can give tearing a chance.
    ScopedBoardName name;
    // The first and the last slot, and two between them.
    const std::vector<int> channels{0, 57, 100, 199};
    std::vector<Child> writers;
    for (int channel : channels)
        writers.push_back(Child::Start(Helper, {"sprint", name.Get(), std::to_string(channel)}));
    // All four are started first and waited for afterwards, so that every one of them is at work
    // before the first read is checked.
    for (auto& writer : writers) ASSERT_EQ(writer.ReadLine(), "ready");
    SharedMem board(name.Get(), BoardSlots);
    StatusCheck check(true);
    const auto until = std::chrono::steady_clock::now() + Budget(3s, 0.05);
    while (std::chrono::steady_clock::now() < until)
        for (int channel : channels) check.See(channel, board.ReadSlot(channel));
    EXPECT_EQ(check.Problems(), 0) << check.FirstProblem();
    Note("load held", "read slots while 4 writers post as fast as they can",
         std::to_string(check.Texts()) + " reads",
         std::to_string(check.Problems()) + " torn or backwards");
}

TEST_F(FaultTest, RoundsOfStartListTerminate) {
    // 100 rounds; the long form goes on for its share of the time.
    const int rounds = Minutes <= 0 ? 100 : INT_MAX;
    // In the short form this moment is already now, but it is looked at only with --minutes and
    // after round 100. The long form thus does at least 100 rounds too, however small its share of
    // the time.
    const auto until = std::chrono::steady_clock::now() + Budget(0s, 0.3);
    // Each channel's output ring fills up to its bound over the rounds, so the pool is measured
    // where it holds nothing: ended after round 10, and again after the last round.
    std::optional<WorkerPool> owner(std::in_place, log, CoreClock::now());
    SharedMem board(Board, BoardSlots);
    long long fdsAt10 = 0, heapAt10 = 0, rssAt10 = 0;
    int done = 0, leftOver = 0, notEmpty = 0, badLists = 0;
    for (int round = 1; round <= rounds; ++round) {
        if (Minutes > 0 && round > 100 && std::chrono::steady_clock::now() > until) break;
        // Taken afresh in each round, since round 10 ends the pool and puts another in its place.
        WorkerPool& pool = *owner;
        pool.Act(command::StartAll{true}, CoreClock::now());
        ASSERT_TRUE(WaitUntil([&] { return AllPosted(board); }, 30s)) << "round " << round;
        pool.Act(command::ListState{}, CoreClock::now());
        // A new check for each round: the new workers count from 0 again, which a check kept over
        // the rounds would see as counts going backwards.
        StatusCheck check;
        for (int i = 0; i < ChannelCount; ++i) check.SeeLine(i, log.Lines[i]);
        if (check.Problems() != 0 || check.Empty() != 0) ++badLists;
        KillAll(pool);
        // Looked at once, without waiting: when the pool says that no termination is pending, the
        // workers must be gone already, and the slots empty.
        if (!FindProcesses(Worker, Board).empty()) ++leftOver;
        if (!AllEmpty(board)) ++notEmpty;
        // clear alone keeps the vector's capacity, and that memory would count as in use in the
        // heap figures.
        log.Lines.clear();
        log.Lines.shrink_to_fit();
        // Ten rounds let buffers and caches reach their usual size, so that first-time allocations
        // are not taken for a leak. The pool is ended and free memory handed back to the system
        // before measuring; the same is done after the last round, which makes the two sets of
        // figures comparable.
        if (round == 10) {
            owner.reset();
            ::malloc_trim(0);
            fdsAt10 = CountOpenFds();
            heapAt10 = HeapInUse();
            rssAt10 = RssKiB();
            owner.emplace(log, CoreClock::now());
        }
        done = round;
    }
    owner.reset();
    ::malloc_trim(0);
    const long long fds = CountOpenFds(), heap = HeapInUse(), rss = RssKiB();
    EXPECT_EQ(leftOver, 0);
    EXPECT_EQ(notEmpty, 0);
    EXPECT_EQ(badLists, 0);
    EXPECT_EQ(fds, fdsAt10);
    // Run without the allocator's per-thread caches (see the test's environment), whose chunks
    // count as in use, the heap stays put; a leak of even one byte per worker and round would
    // add 200 bytes a round.
    if (MemoryIsMeasurable) {
        // Between the two measurements lie 90 rounds in the short form. A leak of one byte per
        // worker and round would come to 90 * 200 = 18000 bytes, more than twice the 8192 allowed.
        EXPECT_LE(heap, heapAt10 + 8 * 1024);
        EXPECT_LE(rss, rssAt10 + 1024);
    }
    Note("load held", "rounds of start all, list, terminate all", std::to_string(done) + " rounds",
         std::to_string(leftOver) + " rounds with a worker or zombie left, " +
             std::to_string(notEmpty) + " with a slot not empty; descriptors " +
             std::to_string(fdsAt10) + " at round 10, " + std::to_string(fds) +
             " at the end; heap " + std::to_string(heapAt10) + " B, then " + std::to_string(heap) +
             " B; RSS " + std::to_string(rssAt10) + " KiB, then " + std::to_string(rss) + " KiB");
}

// ---- Faults survived

TEST_F(FaultTest, WorkersKilledAtRandom) {
    WorkerPool pool(log, CoreClock::now());
    SharedMem board(Board, BoardSlots);
    pool.Act(command::StartAll{true}, CoreClock::now());
    ASSERT_TRUE(WaitUntil([&] { return AllPosted(board); }, 30s));
    std::mt19937 random(std::random_device{}());
    std::vector<int> killed, killedPids;
    std::vector<std::string> lastTexts;
    const int kills = Minutes <= 0 ? 20 : 60;
    // In the short form 3000 ms over 20 kills, 150 ms apart. With 10 minutes the budget is 30000
    // ms over 60 kills, 500 ms apart.
    const auto spread = Budget(3s, 0.05) / kills;
    for (int k = 0; k < kills; ++k) {
        int channel;
        // Draws again until the channel is one not killed yet. This ends because the kills, 20 or
        // 60, stay well below the 200 channels; with more kills than channels it would go round
        // for ever.
        do {
            channel = static_cast<int>(random() % ChannelCount);
        } while (std::find(killed.begin(), killed.end(), channel) != killed.end());
        const int pid = pool.Channel(channel).Pid;
        SendSignal(pid, SIGKILL);
        // A zombie will do here, as it can post nothing more; whether it is reaped is checked
        // further down. The wait must come before the slot is read, or the worker could still post
        // once after its "last" text was noted.
        ASSERT_TRUE(WaitUntil([&] { return IsGoneOrZombie(pid); }));
        killed.push_back(channel);
        killedPids.push_back(pid);
        lastTexts.push_back(board.ReadSlot(channel));
        std::this_thread::sleep_for(spread);  // spreads the kills over the cycle, not a wait
    }
    // The others keep counting; the killed keep their last texts.
    std::vector<std::string> before;
    for (int i = 0; i < ChannelCount; ++i) before.push_back(board.ReadSlot(i));
    // Every surviving channel has to differ from its text in `before`, so a single worker that
    // stands still keeps this from coming true and fails the test at the time limit.
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < ChannelCount; ++i)
            if (std::find(killed.begin(), killed.end(), i) == killed.end() &&
                board.ReadSlot(i) == before[static_cast<std::size_t>(i)])
                return false;
        return true;
    }));
    int changed = 0;
    // A slot also counts as changed if the text noted at the kill did not start with the channel's
    // prefix; otherwise a slot that was emptied before it was read would pass as unchanged.
    for (std::size_t k = 0; k < killed.size(); ++k)
        if (board.ReadSlot(killed[k]) != lastTexts[k] ||
            lastTexts[k].rfind(StatusPrefix(killed[k]), 0) != 0)
            ++changed;
    EXPECT_EQ(changed, 0);
    // Seen ended, and reaped: no zombie is left.
    ASSERT_TRUE(Drive(pool, [&] {
        for (int channel : killed)
            if (pool.Channel(channel).State == ChannelState::Running) return false;
        return true;
    }));
    for (int pid : killedPids) EXPECT_FALSE(Exists(pid));

    log.Lines.clear();
    KillAll(pool);
    // The log was emptied just before, so these are the lines of the termination alone. There is
    // one for each of the 200 channels, those whose worker had long ended included.
    EXPECT_EQ(log.Lines, Numbered(" process killed!"));
    EXPECT_TRUE(FindProcesses(Worker, Board).empty());
    EXPECT_TRUE(AllEmpty(board));
    Note("faults survived", "workers killed with kill -9 at random",
         std::to_string(kills) + " workers killed",
         std::to_string(changed) + " slots changed after their worker died; the other " +
             std::to_string(200 - kills) + " kept counting; terminate logged all 200");
}

TEST_F(FaultTest, ManagerKilledWhileWorkersRun) {
    // The manager core runs in a helper process, so that it can be killed without taking the test
    // along.
    auto [host, hostLog, pids, started] = StartPoolHost(Helper, {"pool-host"});
    ASSERT_TRUE(started);
    ASSERT_EQ(pids.size(), 200u);
    EXPECT_EQ(FindProcesses(Worker, Board).size(), 200u);
    {
        // The inner block closes the test's own hold on the board before the kill, so whether the
        // board is gone afterwards depends on the manager and its workers alone.
        SharedMem board(Board, BoardSlots);
        ASSERT_TRUE(WaitUntil([&] { return AllPosted(board); }, 30s));
    }
    // A stopped worker would hold a termination request until it is continued.
    SendSignal(pids[17], SIGSTOP);
    host.Process().Kill();
    // -1 is what Wait gives for a process ended by a signal and not by an exit code.
    EXPECT_EQ(host.Wait(), -1);
    const auto killedAt = std::chrono::steady_clock::now();
    // Gone means gone: a process half-way through exiting may still hold the board.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return std::all_of(pids.begin(), pids.end(),
                               [](int pid) { return IsGoneOrZombie(pid); }) &&
                   FindProcesses(Worker, Board).empty();
        },
        10s));
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - killedAt)
                            .count();
    SharedMem next(Board, BoardSlots);
    // To have been created now, the board's name must have been gone: the last of the killed
    // manager's workers left nothing behind for the next maker to find.
    EXPECT_TRUE(next.WasCreated());
    EXPECT_TRUE(AllEmpty(next));
    Note("faults survived",
         "manager core killed with kill -9 while 200 workers run, one of them stopped", "1 kill",
         "all 200 workers ended within " + std::to_string(tookMs) +
             " ms, the stopped one too; the next maker found " +
             (AllEmpty(next) ? "every slot empty" : "old texts"));
}

// Started the way daemons and cron jobs start programs: standard descriptors closed.
TEST_F(FaultTest, WorkersWithClosedStandardDescriptors) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"0", "<&-"}, {"1", ">&-"}, {"2", "2>&-"}, {"0, 1 and 2", "<&- >&- 2>&-"}};
    SharedMem board(Board, BoardSlots);
    int strays = 0, onStandard = 0;
    for (const auto& [label, closing] : cases) {
        SCOPED_TRACE("closed: " + label);
        // The shell's $0 is the worker's path, given after the script. With exec the worker takes
        // over the shell's process, so the pid used below for /proc is the worker's and
        // RequestExit reaches it directly.
        Child worker = Child::Start("/bin/sh", {"-c", "exec \"$0\" F 150 " + closing, Worker});
        // Counting starts at 0, so a text ending in 1 is the second cycle: the worker has both
        // posted and printed by then.
        ASSERT_TRUE(WaitUntil([&] { return board.ReadSlot(150) == "[CH 150]FAX Wait....1"; }));
        for (int fd = 0; fd <= 2; ++fd) {
            std::error_code ignored;
            const auto target = fs::read_symlink(
                "/proc/" + std::to_string(worker.Process().Pid()) + "/fd/" + std::to_string(fd),
                ignored);
            // A newly opened file gets the lowest free number, so with descriptor 1 closed the
            // board could become the standard output, and lines printed there would land in the
            // board's slots. A descriptor that is closed gives an empty target, which does not
            // match.
            if (target.string().find(Board) != std::string::npos) ++onStandard;
        }
        for (int i = 0; i < ChannelCount; ++i)
            if (i != 150 && !board.ReadSlot(i).empty()) ++strays;
        worker.Process().RequestExit();
        EXPECT_EQ(worker.Wait(), 0);
        // Otherwise a text left by this worker could satisfy the wait of the next case before its
        // worker had posted at all.
        board.ClearSlots();
    }
    EXPECT_EQ(onStandard, 0);
    EXPECT_EQ(strays, 0);
    Note("faults survived", "worker started with descriptor 0, 1, 2 or all three closed",
         std::to_string(cases.size()) + " workers, 2 cycles each",
         std::to_string(onStandard) + " held the board on a standard descriptor, " +
             std::to_string(strays) + " texts outside their slot");
}

TEST_F(FaultTest, WorkerWhoseOutputNobodyReads) {
    // The worker's first line already cannot go out.
    platform::UniqueFd readEnd, writeEnd;
    // The read end stays open to the end of the test although nobody reads from it. With no reader
    // left, a write would fail with EPIPE or SIGPIPE and would not meet a full pipe, which is the
    // case meant here.
    ASSERT_TRUE(MakeFullPipe(readEnd, writeEnd));

    SharedMem board(Board, BoardSlots);
    std::error_code error;
    auto worker = SpawnWritingTo(writeEnd.Get(), Worker, {"A", "7"}, error);
    ASSERT_TRUE(worker) << error.message();
    const EndedAnyway ended(worker);
    // Posting goes on once a second although no line gets out.
    ASSERT_TRUE(WaitUntil([&] { return board.ReadSlot(7) == "[CH 007]ARS Wait....3"; }));
    const auto asked = std::chrono::steady_clock::now();
    worker.RequestExit();
    EXPECT_FALSE(worker.WaitFor(10s));
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - asked)
                            .count();
    EXPECT_EQ(worker.ExitCode(), 0);
    Note("faults survived", "worker whose output is a full pipe that nobody reads",
         "1 worker, 4 cycles, then SIGTERM",
         "it posted every second; SIGTERM ended it in " + std::to_string(tookMs) +
             " ms with exit code " + std::to_string(worker.ExitCode()));
}

TEST_F(FaultTest, LowDescriptorLimit) {
    // A worker is started and tracked, or never run: with no descriptor left for its handle,
    // nothing may start at all.
    {
        // The process id in the name keeps test programs running at the same time from seeing each
        // other's marker.
        const auto marker =
            fs::temp_directory_path() / ("corvane-ran-" + std::to_string(::getpid()));
        fs::remove(marker);
        std::vector<platform::UniqueFd> filler;
        // Duplicates descriptor 0 until the table is full and fcntl returns -1, which makes an
        // empty UniqueFd. The copies are closed right after the spawn, before the checks, because
        // those may need descriptors of their own.
        for (;;) {
            platform::UniqueFd fd(::fcntl(0, F_DUPFD_CLOEXEC, 0));
            if (!fd) break;
            filler.push_back(std::move(fd));
        }
        std::error_code error;
        auto touch = platform::Process::Spawn("/usr/bin/touch", {marker.string()}, {}, error);
        filler.clear();
        EXPECT_FALSE(touch);
        EXPECT_EQ(error, std::errc::too_many_files_open);
        // Should the program have started after all, it is given time to end, so that the check
        // for its marker does not come too early and miss it.
        if (touch) touch.WaitFor(10s);
        EXPECT_FALSE(fs::exists(marker));
        fs::remove(marker);
    }
    // With consoles, 200 workers need two descriptors each. A hard limit of 256 leaves the
    // manager short: it starts none and says how many it needs. A soft limit of 256 under a
    // higher hard one is raised, and all start.
    auto [refused, refusedLog, refusedPids, refusedDone] =
        StartPoolHost("/usr/bin/prlimit", {"--nofile=256:256", Helper, "pool-host", "consoles"});
    ASSERT_TRUE(refusedDone);
    EXPECT_TRUE(FindProcesses(Worker, Board).empty());
    // One line for the whole start, not one per worker. The 433 it names lie above the hard limit
    // of 256, which an unprivileged process cannot raise, and below the 4096 of the second start.
    ASSERT_EQ(refusedLog.size(), 1u);
    EXPECT_NE(refusedLog[0].find("cannot start the workers: they need 433 free file descriptors"),
              std::string::npos)
        << refusedLog[0];
    EXPECT_EQ(std::count(refusedPids.begin(), refusedPids.end(), -1), 200);

    auto [raised, raisedLog, raisedPids, raisedDone] =
        StartPoolHost("/usr/bin/prlimit", {"--nofile=256:4096", Helper, "pool-host", "consoles"});
    ASSERT_TRUE(raisedDone);
    EXPECT_EQ(raisedLog, Numbered(" process created!"));
    EXPECT_EQ(FindProcesses(Worker, Board).size(), 200u);
    raised.Process().Kill();
    raised.Wait();
    EXPECT_TRUE(WaitUntil([&] { return FindProcesses(Worker, Board).empty(); }));
    Note("faults survived", "a low descriptor limit, with consoles",
         "1 start with the table full; manager cores under limits 256:256 and 256:4096",
         "nothing ran without a handle; 256:256 started none and said: " + refusedLog[0] +
             "; 256:4096 was raised and started all 200");
}

TEST_F(FaultTest, BoardResizedByAnotherProgram) {
    // The workers must end by their SIGTERM with code 0: the clock stays, so none is killed.
    const CoreClock::time_point now = CoreClock::now();
    // The pool is given this same moment throughout, so no time limit it keeps can run out. If it
    // had to fall back on killing, a worker would not end with code 0 and the last count would
    // show it.
    WorkerPool pool(log, now);
    SharedMem board(Board, BoardSlots);
    pool.Act(command::StartAll{true}, now);
    ASSERT_TRUE(WaitUntil([&] { return AllPosted(board); }, 30s));
    // One more worker whose standard error the test reads.
    Child probe = Child::Start(Worker, {"A", "5"});
    ASSERT_TRUE(probe.ReadLine());
    const std::string path = "/dev/shm/" + std::string(Board);
    const std::string changed = "the channel board was changed by another program";
    int told = 0, lists = 0;
    // At 512 bytes a slot, 50000 bytes end inside slot 97, which starts at 97 * 512 = 49664, so
    // the slots after it lie past the end. The second size, 307200 bytes, has room for every slot
    // but is not the board's size either. Both must be noticed.
    for (long long size : {50000LL, 3 * BoardBytes}) {
        SCOPED_TRACE("size " + std::to_string(size));
        ASSERT_EQ(::truncate(path.c_str(), size), 0);
        // The probe tells once, then keeps cycling; by its next line every worker has posted
        // into the changed board at least once.
        std::optional<std::string> line;
        // Passes over ordinary lines printed before the change was noticed. An empty result means
        // the probe's output has ended; it stops the loop and fails the assertion that follows.
        do line = probe.ReadLine();
        while (line && line->find(changed) == std::string::npos);
        ASSERT_TRUE(line);
        for (int cycle = 0; cycle < 2; ++cycle) {
            line = probe.ReadLine();
            ASSERT_TRUE(line);
            EXPECT_EQ(line->rfind("[CH 005]ARS Wait....", 0), 0u) << "told again: " << *line;
        }
        for (int round = 0; round < 2; ++round, ++lists) {
            pool.Act(command::ListState{}, now);
            // The first list after a change has one line more, in which the manager tells of it;
            // the second must be back to 200. Meanwhile the channels are listed with empty texts,
            // as "5:" shows.
            ASSERT_EQ(log.Lines.size(), round == 0 ? 201u : 200u);
            EXPECT_EQ(log.Lines[5], "5:");
            if (round == 0 && log.Lines.back().find(changed) != std::string::npos) ++told;
        }
    }
    int died = 0;
    for (int i = 0; i < ChannelCount; ++i)
        if (IsGoneOrZombie(pool.Channel(i).Pid)) ++died;
    EXPECT_EQ(died, 0);
    EXPECT_EQ(told, 2);
    // Put right, the board is posted to again.
    ASSERT_EQ(::truncate(path.c_str(), BoardBytes), 0);
    EXPECT_TRUE(WaitUntil([&] { return AllPosted(board); }, 30s));
    KillAll(pool, [&] { return now; });
    int clean = 0;
    // LastEnd is empty for a channel whose worker has not been seen to end, so it is tested before
    // it is read. Each channel adds 1 for an end with code 0 and 0 for anything else.
    for (int i = 0; i < ChannelCount; ++i)
        clean += pool.Channel(i).LastEnd && pool.Channel(i).LastEnd->ExitCode == 0;
    EXPECT_EQ(clean, 200);
    Note("faults survived", "board shrunk to 50000 bytes, then grown to 300 KiB, under 200 workers",
         "2 changes, " + std::to_string(lists) + " lists",
         std::to_string(died) + " workers died; the manager said so " + std::to_string(told) +
             " times in its log, once per change, and a worker once on its standard error; all "
             "posted again once it was put right, and ended with code 0");
}

TEST_F(FaultTest, BoardReplacedByAnotherProgram) {
    WorkerPool pool(log, CoreClock::now());
    // The pool must hold the board before it is removed, or there would be no replacement for it
    // to notice.
    ASSERT_TRUE(pool.BoardIsOpen());
    // Removed, and made anew by a worker started afterwards.
    RemoveSegment(Board);
    Child worker = Child::Start(Worker, {"F", "120"});
    // Kept over the turns of the wait: the notice comes in one list, and the next list puts its
    // own lines in the log's place.
    bool told = false;
    EXPECT_TRUE(WaitUntil([&] {
        pool.Act(command::ListState{}, CoreClock::now());
        if (log.Lines.size() == 201u)
            told = told || log.Lines[200].find("replaced by another program") != std::string::npos;
        return log.Lines[120].rfind("120:[CH 120]FAX Wait....", 0) == 0;
    }));
    EXPECT_TRUE(told);
    Note("faults survived", "board removed by another program, and made anew by a new worker",
         "1 list", "the manager opened the new board and listed the new worker's text");
}

// Removed from under 200 running workers: every holder finds the board its name refers to
// again, and the texts are back where readers look.
TEST_F(FaultTest, BoardRemovedUnderRunningWorkers) {
    WorkerPool pool(log, CoreClock::now());
    pool.Act(command::StartAll{true}, CoreClock::now());
    std::optional<SharedMem> board(std::in_place, Board, BoardSlots);
    ASSERT_TRUE(WaitUntil([&] { return AllPosted(*board); }, 30s));
    board.reset();  // the test holds no board of its own while the name is removed
    // One more worker whose standard error the test reads.
    Child probe = Child::Start(Worker, {"A", "5"});
    ASSERT_TRUE(probe.ReadLine());
    // Drops the lines of the start, so that what is counted below was logged after the removal.
    log.Lines.clear();
    RemoveSegment(Board);
    const auto removed = std::chrono::steady_clock::now();
    // The manager runs as its event loop runs it, looking at the board once a second.
    const bool back = Drive(
        pool,
        [&] {
            // Attached anew by name at every look. A handle opened before the removal would still
            // show the old board, whose texts say nothing about the one the name refers to now.
            auto seen = SharedMem::Attach(Board, BoardSlots);
            return seen.Board && AllPosted(*seen.Board);
        },
        30s);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - removed)
                            .count();
    EXPECT_TRUE(back);
    const auto told = std::count_if(log.Lines.begin(), log.Lines.end(), [](const auto& line) {
        return line.find("replaced by another program") != std::string::npos;
    });
    EXPECT_EQ(told, 1);
    // The probe says so once, and goes on posting.
    std::optional<std::string> line;
    do line = probe.ReadLine();
    while (line && line->find("replaced by another program") == std::string::npos);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              "Lintack: the channel board was replaced by another program; using the new one");
    for (int cycle = 0; cycle < 2; ++cycle) {
        line = probe.ReadLine();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->rfind("[CH 005]ARS Wait....", 0), 0u) << "told again: " << *line;
    }
    KillAll(pool);
    // Attach opens what is there, whereas constructing a SharedMem would make a new, empty board
    // if the name were gone, and the check for empty slots would then pass for the wrong reason.
    auto seen = SharedMem::Attach(Board, BoardSlots);
    ASSERT_TRUE(seen.Board);
    EXPECT_TRUE(AllEmpty(*seen.Board));
    Note("faults survived", "board removed by another program under 200 running workers",
         "1 removal",
         "all 200 texts were back on the board the name refers to after " + std::to_string(tookMs) +
             " ms; the manager said so " + (told == 1 ? "once" : std::to_string(told) + " times") +
             " in its log, a worker once on its standard error");
}

TEST_F(FaultTest, StoppedWorkerAndStalledSlot) {
    WorkerPool pool(log, CoreClock::now());
    SharedMem board(Board, BoardSlots);
    pool.Act(command::StartAll{true}, CoreClock::now());
    ASSERT_TRUE(WaitUntil([&] { return AllPosted(board); }, 30s));
    const int stopped = pool.Channel(42).Pid;
    SendSignal(stopped, SIGSTOP);
    // A writer stopped while holding its slot, the worst a stopped worker can do; then one
    // holding every slot, where the whole list is bounded, not each slot.
    struct Held {
        const char* slots;  // as the stall helper takes them
        std::function<bool(int channel)> busy;
    };
    std::vector<long long> tookMs;
    // Two rounds, with one slot held and then all of them. The last texts of the other channels
    // must still be listed in the first, the stopped worker's on channel 42 among them.
    for (const Held& held : {Held{"43", [](int channel) { return channel == 43; }},
                             Held{"all", [](int) { return true; }}}) {
        SCOPED_TRACE(held.slots);
        Child stall = Child::Start(Helper, {"stall", Board, held.slots});
        // The helper is stopped only after it has said that it holds its slots; stopped any
        // sooner, it might hold none and the list would have nothing to wait for.
        ASSERT_EQ(stall.ReadLine(), "holding");
        stall.Process().Signal(SIGSTOP);
        const auto start = std::chrono::steady_clock::now();
        pool.Act(command::ListState{}, CoreClock::now());
        tookMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count());
        // The limit is on the whole list. If each of 200 held slots were waited for in turn, a
        // wait of as little as 50 ms would already add up to 10 s.
        EXPECT_LT(tookMs.back(), 5000);
        ASSERT_EQ(log.Lines.size(), 200u);
        // The stopped worker's slot is read as any other: its last text.
        for (int i = 0; i < ChannelCount; ++i) {
            const std::string prefix = std::to_string(i) + ":";
            if (held.busy(i))
                EXPECT_EQ(log.Lines[static_cast<std::size_t>(i)], prefix + BusySlot);
            else
                EXPECT_EQ(log.Lines[static_cast<std::size_t>(i)].rfind(prefix + StatusPrefix(i), 0),
                          0u)
                    << log.Lines[static_cast<std::size_t>(i)];
        }
        stall.Process().Kill();
        stall.Wait();
        log.Lines.clear();
    }
    KillAll(pool);
    // Exists is false only once the process is reaped, so a zombie of the stopped worker would not
    // do.
    EXPECT_TRUE(
        WaitUntil([&] { return !Exists(stopped) && FindProcesses(Worker, Board).empty(); }));
    Note("faults survived", "a worker stopped with SIGSTOP, and a slot held by a stopped writer",
         "2 lists, 1 terminate",
         "list returned in " + std::to_string(tookMs.at(0)) +
             " ms with the held slot shown as busy, in " + std::to_string(tookMs.at(1)) +
             " ms with all 200 held; terminate ended the stopped worker");
}

TEST_F(FaultTest, PlantedBoardsAreRefusedAndLeftAlone) {
    int refused = 0, touched = 0;
    auto plants = PlantedBoards();
    // Open to all and not even sized: a maker must not size what it refuses.
    plants.push_back({"OpenToAllUnsized", 0666, 0, 0, "mode 0666"});
    for (const PlantCase& plant : plants) {
        SCOPED_TRACE(plant.label);
        // Giving a file to another user takes root's rights, so without them the plants with
        // another owner are passed over.
        if (plant.owner != 0 && ::geteuid() != 0) continue;
        ASSERT_TRUE(PlantSegment(Board, plant.mode, plant.size, plant.owner));
        // The bytes as planted, compared at the end of the turn, after both a worker and a manager
        // have met the board.
        const std::string before = ReadSegmentBytes(Board);

        Child worker = Child::Start(Worker, {"A", "5"});
        EXPECT_EQ(worker.Wait(), 1);
        const std::string said = worker.ReadAll();
        EXPECT_EQ(said.rfind("Lintack: cannot use the channel board: ", 0), 0u) << said;
        EXPECT_NE(said.find(plant.expected), std::string::npos) << said;

        MemoryLog managerLog;
        WorkerPool pool(managerLog, CoreClock::now());
        pool.Act(command::StartAll{true}, CoreClock::now());
        KillAll(pool);
        // One line for the refusal and no more: neither the start of 200 workers nor the
        // termination of none adds any.
        ASSERT_EQ(managerLog.Lines.size(), 1u);
        EXPECT_NE(managerLog.Lines[0].find(plant.expected), std::string::npos);
        EXPECT_TRUE(FindProcesses(Worker, Board).empty());
        if (said.find(plant.expected) != std::string::npos &&
            managerLog.Lines[0].find(plant.expected) != std::string::npos)
            ++refused;

        // Refusing must leave contents, mode and size as they were. `facts` is tested before it is
        // read, and a board that is gone counts as touched too.
        const auto facts = StatSegment(Board);
        if (ReadSegmentBytes(Board) != before || !facts || facts->mode != plant.mode ||
            facts->size != plant.size)
            ++touched;
    }
    EXPECT_EQ(touched, 0);
    Note("faults survived",
         "board planted by another user, with mode 0666 (sized and not), with the wrong size",
         std::to_string(plants.size()) + " plants, each met by a worker and a manager core",
         std::to_string(refused) + " refused by both with a clear message, " +
             std::to_string(touched) + " touched");
}

TEST_F(FaultTest, NoRoomForTheBoard) {
    // A private mount namespace with a tmpfs too small for the board over /dev/shm.
    const std::string script =
        "mount -t tmpfs -o size=64k tmpfs /dev/shm || exit 99; "
        "\"$0\" A 5; echo \"worker=$?\"; \"$1\" hold \"$2\" -1 x & sleep 1; kill $!";
    // What follows the script becomes $0, $1 and $2: the worker, the helper and the board's name.
    // The worker's exit code is printed by the script, as the probe's own code is that of the
    // shell. The board needs 100 KiB, so the 64 KiB file system cannot hold it.
    Child probe = Child::Start(
        "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "/bin/sh", "-c", script, Worker, Helper, Board});
    const std::string said = probe.ReadAll(60s);
    const int code = probe.Wait();
    // The mount failed (99), or unshare itself did: the machine does not allow the set-up, which
    // says nothing about the board. The row is noted first because GTEST_SKIP leaves the test at
    // once.
    if (code == 99 || said.find("unshare:") != std::string::npos || code == -2) {
        Note("faults survived", "no room for the board", "skipped",
             "this machine allows no private mount namespace: " + said.substr(0, said.find('\n')));
        GTEST_SKIP() << said;
    }
    EXPECT_NE(said.find("Lintack: cannot use the channel board: "), std::string::npos) << said;
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    EXPECT_NE(said.find("worker=1"), std::string::npos) << said;
    EXPECT_NE(said.find("open=0 error="), std::string::npos) << said;
    Note("faults survived", "no room for the board (64 KiB tmpfs over /dev/shm)",
         "1 worker, 1 board opener",
         "both refused with \"No space left on device\"; the worker exited with code 1");
}

// ---- Bad input tried

struct Expectation {
    int exitCode = 0;   // for a worker that ends by itself
    bool runs = false;  // true: it posts and runs until terminated
    std::string firstLine{};
    // -1 matches no slot, so for a worker that must not post, WorkerArguments checks all 200 slots
    // for stray writes.
    int channel = -1;
};

// What the worker must do with `args`, worked out with the C library's own reading.
Expectation Expect(const std::vector<std::string>& args) {
    // Only the first byte of the kind counts, so "ARS" is read as A. An empty word gives the
    // terminating zero, which is neither kind.
    const char kind = args.empty() ? 'A' : args[0].c_str()[0];
    // Decided before the channel is looked at: {"x", "99999999999"} ends quietly with 0 although
    // its number is out of range.
    if (kind != 'A' && kind != 'F') return {0, false, {}, -1};
    long long channel = 0;
    if (args.size() > 1) {
        // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would
        // be taken for this call's. It skips leading blanks, stops at the first character that is
        // no digit, and gives 0 where there is none: "12x" is 12, "x" and "0x10" are 0. Overflow
        // either way becomes LLONG_MAX here and is refused below.
        errno = 0;
        channel = std::strtoll(args[1].c_str(), nullptr, 10);
        if (errno == ERANGE) channel = LLONG_MAX;
    }
    // Compared in full width. 4294967301 is 2^32 + 5 and would turn into channel 5 if it were cut
    // to 32 bits first; it has to be refused.
    if (channel < 0 || channel > 199) return {2, false, {}, -1};
    char line[64];
    std::snprintf(line, sizeof line, "[CH %03d]%s Wait....0", static_cast<int>(channel),
                  kind == 'A' ? "ARS" : "FAX");
    return {0, true, line, static_cast<int>(channel)};
}

std::string RandomWord(std::mt19937& random, std::size_t maxLength) {
    std::string word(random() % (maxLength + 1), ' ');
    // Bytes from 1 to 255. Zero is left out because it would end the argument early, and the
    // worker would then get a different word from the one Expect judges.
    for (auto& c : word) c = static_cast<char>(1 + random() % 255);
    return word;
}

std::vector<std::string> GenerateArgs(std::mt19937& random) {
    static const std::vector<std::string> numbers{"0",
                                                  "199",
                                                  "200",
                                                  "-0",
                                                  "+0",
                                                  "-1",
                                                  "2147483647",
                                                  "2147483648",
                                                  "-2147483648",
                                                  "-2147483649",
                                                  "4294967296",
                                                  "4294967301",
                                                  "9223372036854775807",
                                                  "9223372036854775808",
                                                  "99999999999999999999999",
                                                  "00000000000000000000199",
                                                  " \t\n 42",
                                                  "+-5",
                                                  "5x",
                                                  "0x10",
                                                  "1e2",
                                                  "",
                                                  "  ",
                                                  "-",
                                                  "+"};
    static const std::vector<std::string> kinds{"A", "F", "a", "f", "ARS", "FAX",
                                                "",  " ", "-", "B", "AF",  "Z9"};
    std::vector<std::string> args;
    // From none to four arguments. Expect reads the first two alone, so any further ones must make
    // no difference to the worker.
    const int count = static_cast<int>(random() % 5);
    for (int i = 0; i < count; ++i) {
        switch (random() % 4) {
            case 0:
                args.push_back(i == 0 ? kinds[random() % kinds.size()]
                                      : numbers[random() % numbers.size()]);
                break;
            case 1:
                args.push_back(RandomWord(random, 24));
                break;
            case 2:  // a very long word, as long as the kernel takes
                // One letter and up to 99999 repeated characters, 100000 bytes at most. This stays
                // below the 131072 bytes Linux allows for a single argument, beyond which the
                // worker could not be started at all.
                args.push_back(std::string(1, "AFx"[random() % 3]) +
                               std::string(random() % 100000, "0123456789x"[random() % 11]));
                break;
            default:
                // The generator gives 32 bits, so the numbers run from -2147483648 to 2147483647.
                // Hardly any of them fall within 0 to 199; valid channels come mostly from the
                // other cases.
                args.push_back(std::to_string(static_cast<long long>(random()) - (1LL << 31)));
        }
    }
    return args;
}

TEST_F(FaultTest, WorkerArguments) {
    SharedMem board(Board, BoardSlots);
    // Each slot holds a marker with its own number, so a write to a wrong slot shows, and so does
    // a marker that turns up in another slot.
    auto mark = [&](int i) { board.WriteSlot(i, "marker " + std::to_string(i)); };
    for (int i = 0; i < ChannelCount; ++i) mark(i);

    std::mt19937 random(std::random_device{}());
    std::vector<std::vector<std::string>> cases{
        {},           {"F"},        {"ARS", "5"},        {"a", "5"},
        {"", "5"},    {"A", "12x"}, {"A", "x"},          {"A", "199"},
        {"F", "200"}, {"A", "-1"},  {"A", "2147483648"}, {"x", "99999999999"}};
    const auto until = std::chrono::steady_clock::now() + Budget(0s, 0.25);
    const int generated = 300;
    int tried = 0, crashes = 0, strays = 0, wrong = 0, quiet = 0, refused = 0, ran = 0;
    // The 12 fixed cases come first, then 300 generated ones, which is n from 0 to 311. Beyond
    // that it goes on only with --minutes, until the time is up.
    for (int n = 0;; ++n) {
        std::vector<std::string> args;
        if (n < static_cast<int>(cases.size())) {
            args = cases[static_cast<std::size_t>(n)];
        } else if (n < static_cast<int>(cases.size()) + generated ||
                   (Minutes > 0 && std::chrono::steady_clock::now() < until)) {
            args = GenerateArgs(random);
        } else {
            break;
        }
        ++tried;
        const Expectation expected = Expect(args);
        Child worker = Child::Start(Worker, args);
        std::string context;
        // At most 40 bytes of each argument go into the failure text, as one may be 100000 bytes
        // long.
        for (const auto& arg : args) context.append("[").append(arg, 0, 40).append("] ");
        if (expected.runs) {
            ++ran;
            const auto line = worker.ReadLine();
            if (line != expected.firstLine) {
                ++wrong;
                ADD_FAILURE() << context << "printed " << line.value_or("nothing");
            }
            // By the time of the first look the worker may have gone on to a later count, so any
            // text with the channel's prefix will do.
            if (!WaitUntil([&] {
                    return board.ReadSlot(expected.channel) == expected.firstLine ||
                           board.ReadSlot(expected.channel)
                                   .rfind(StatusPrefix(expected.channel), 0) == 0;
                })) {
                ++wrong;
                ADD_FAILURE() << context << "posted nothing";
            }
            worker.Process().RequestExit();
            const int code = worker.Wait();
            if (code != 0) {
                ++crashes;
                ADD_FAILURE() << context << "ended with " << code;
            }
        } else {
            const int code = worker.Wait();
            const std::string said = worker.ReadAll();
            // An end by a signal. It is counted as wrong as well, since no expected exit code is
            // -1.
            if (code == -1) ++crashes;
            if (code != expected.exitCode) {
                ++wrong;
                ADD_FAILURE() << context << "exit code " << code << ", expected "
                              << expected.exitCode;
            }
            if (expected.exitCode == 0 && !said.empty()) {
                ++wrong;
                ADD_FAILURE() << context << "an unknown kind said " << said;
            }
            (expected.exitCode == 0 ? quiet : refused)++;
        }
        for (int i = 0; i < ChannelCount; ++i) {
            if (i == expected.channel) continue;
            if (board.ReadSlot(i) != "marker " + std::to_string(i)) {
                ++strays;
                ADD_FAILURE() << context << "wrote slot " << i;
                // Put back at once, so that one stray write is counted for this command line and
                // not for all that follow.
                mark(i);
            }
        }
        // The worker wrote to its own slot, so its marker is renewed before the next command line,
        // for which that slot may be a foreign one.
        if (expected.runs) mark(expected.channel);
    }
    EXPECT_EQ(StatSegment(Board)->size, BoardBytes);
    EXPECT_EQ(crashes, 0);
    EXPECT_EQ(strays, 0);
    EXPECT_EQ(wrong, 0);
    Note("bad input tried", "worker arguments: edge cases, then generated",
         std::to_string(tried) + " command lines (" + std::to_string(cases.size()) +
             " edge cases; random bytes, words up to 100000 bytes, numbers at and past the "
             "limits)",
         std::to_string(ran) + " ran, " + std::to_string(quiet) + " ended quietly with 0, " +
             std::to_string(refused) + " refused with 2; " + std::to_string(crashes) +
             " crashes, " + std::to_string(strays) + " writes outside their slot, " +
             std::to_string(wrong) + " other faults");
}

TEST_F(FaultTest, BoardTextsOfEveryLength) {
    ScopedBoardName name;
    SharedMem board(name.Get(), BoardSlots);
    int faults = 0, writes = 0;
    // The two slots at each end and one in the middle. The outermost have a neighbour on one side
    // only, where a write past the slot would leave the board.
    for (int slot : {0, 1, 100, 198, 199}) {
        if (slot > 0) board.WriteSlot(slot - 1, "before");
        if (slot < 199) board.WriteSlot(slot + 1, "after");
        for (std::size_t length = 0; length <= 600; ++length) {
            // The letter changes with the length, so a write that did nothing shows up as the text
            // before it: 25 bytes of 'z' are followed by 26 of 'a'.
            const std::string text(length, static_cast<char>('a' + length % 26));
            board.WriteSlot(slot, text);
            ++writes;
            // A slot keeps 511 bytes and the zero that ends them, so lengths from 512 to 600 must
            // come back cut to 511.
            if (board.ReadSlot(slot) != text.substr(0, 511)) ++faults;
            if (slot > 0 && board.ReadSlot(slot - 1) != "before") ++faults;
            if (slot < 199 && board.ReadSlot(slot + 1) != "after") ++faults;
        }
    }
    // Slots without a terminating zero, each filled with a byte of its own.
    std::string raw;
    // With 200 slots the bytes run from 1 to 200 and none is zero. A read that ran on into the
    // next slot would pick up a different byte, and it must stop by itself after 511.
    for (int i = 0; i < BoardSlots; ++i)
        raw += std::string(SlotSize, static_cast<char>(1 + i % 250));
    WriteSegmentBytes(name.Get(), 0, raw);
    for (int i = 0; i < BoardSlots; ++i)
        if (board.ReadSlot(i) != std::string(SlotSize - 1, static_cast<char>(1 + i % 250)))
            ++faults;
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(StatSegment(name.Get())->size, BoardBytes);
    Note("bad input tried", "board texts of every length 0 to 600, and slots with no zero",
         std::to_string(writes) + " writes in 5 slots; 200 unterminated slots read",
         std::to_string(faults) + " reads or writes past a slot");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Runs after googletest has taken its own flags out of argv. The loop ends one short of the
    // last word, so a --minutes without a number after it is ignored; given twice, the later one
    // counts.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--minutes") Minutes = std::atof(argv[i + 1]);
    ::testing::AddGlobalTestEnvironment(new PrintReport);
    return RUN_ALL_TESTS();
}
