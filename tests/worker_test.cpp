// The worker as the manager and an operator see it: its command line, its lines, its slot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "board/Unitsharedmem.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

const std::string Worker = LINTACK_PATH;

// Every test here uses the board's fixed name, as the worker does.
class WorkerTest : public ::testing::Test {
protected:
    ScopedBoardName name{BoardName};
};

struct RunCase {
    const char* label;
    std::vector<std::string> args;
    const char* firstText;
    int slot;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.label; }

class WorkerRunTest : public WorkerTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(WorkerRunTest, PostsItsFirstStatusAndEndsCleanlyOnTerminate) {
    const RunCase& c = GetParam();
    Child worker = Child::Start(Worker, c.args);
    ASSERT_EQ(worker.ReadLine(), c.firstText);
    SharedMem board(BoardName, BoardSlots);
    ASSERT_TRUE(board.IsOpen()) << board.Error();
    EXPECT_TRUE(WaitUntil([&] { return board.ReadSlot(c.slot).rfind(c.firstText, 0) == 0; }));

    ASSERT_FALSE(worker.Process().RequestExit());
    EXPECT_EQ(worker.Wait(), 0);
    // Its last text stays behind; only the manager empties slots.
    EXPECT_NE(board.ReadSlot(c.slot).find("Wait...."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, WorkerRunTest,
    ::testing::Values(RunCase{"NoArguments", {}, "[CH 000]ARS Wait....0", 0},
                      RunCase{"KindAlone", {"F"}, "[CH 000]FAX Wait....0", 0},
                      RunCase{"OnlyFirstCharacterCounts", {"ARS", "5"}, "[CH 005]ARS Wait....0", 5},
                      RunCase{"Fax", {"F", "150"}, "[CH 150]FAX Wait....0", 150},
                      RunCase{"TrailingJunk", {"A", "12x"}, "[CH 012]ARS Wait....0", 12},
                      RunCase{"NoDigits", {"A", "x"}, "[CH 000]ARS Wait....0", 0},
                      RunCase{"SpaceAndSign", {"F", " \t+199"}, "[CH 199]FAX Wait....0", 199},
                      RunCase{
                          "ExtraArguments", {"A", "99", "F", "3"}, "[CH 099]ARS Wait....0", 99}),
    [](const auto& row) { return std::string(row.param.label); });

struct QuietCase {
    const char* label;
    std::vector<std::string> args;
    int exitCode;
    const char* output;  // the whole of standard output and error
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.label; }

class WorkerQuietTest : public WorkerTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(WorkerQuietTest, EndsAtOnceAndPostsNothing) {
    const QuietCase& c = GetParam();
    SharedMem board(BoardName, BoardSlots);
    for (int i = 0; i < BoardSlots; ++i) board.WriteSlot(i, "untouched");
    Child worker = Child::Start(Worker, c.args);
    EXPECT_EQ(worker.Wait(), c.exitCode);
    EXPECT_EQ(worker.ReadAll(), c.output);
    for (int i = 0; i < BoardSlots; ++i) ASSERT_EQ(board.ReadSlot(i), "untouched") << i;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, WorkerQuietTest,
    ::testing::Values(
        QuietCase{"LowerCaseKind", {"a", "5"}, 0, ""}, QuietCase{"EmptyKind", {"", "5"}, 0, ""},
        QuietCase{"UnknownKindWithBadChannel", {"x", "99999999999"}, 0, ""},
        QuietCase{"ChannelPastTheLast",
                  {"A", "200"},
                  2,
                  "Lintack: channel \"200\" is outside 0 to 199\n"},
        QuietCase{
            "NegativeChannel", {"F", "-1"}, 2, "Lintack: channel \"-1\" is outside 0 to 199\n"},
        QuietCase{"ChannelPast32Bits",
                  {"A", "99999999999"},
                  2,
                  "Lintack: channel \"99999999999\" is outside 0 to 199\n"},
        // 2^32 + 5 must not come out as channel 5.
        QuietCase{"ChannelThatWouldWrap",
                  {"A", "4294967301"},
                  2,
                  "Lintack: channel \"4294967301\" is outside 0 to 199\n"}),
    [](const auto& row) { return std::string(row.param.label); });

TEST_F(WorkerTest, CountsUpOnceASecondOnTheBoardItMade) {
    Child worker = Child::Start(Worker, {"A", "5"});
    const auto start = std::chrono::steady_clock::now();
    // Nobody else held the board: the worker made it, so a later opener sees its texts.
    ASSERT_EQ(worker.ReadLine(), "[CH 005]ARS Wait....0");
    ASSERT_EQ(worker.ReadLine(), "[CH 005]ARS Wait....1");
    SharedMem board(BoardName, BoardSlots);
    EXPECT_FALSE(board.WasCreated());
    EXPECT_TRUE(WaitUntil([&] { return board.ReadSlot(5) == "[CH 005]ARS Wait....1"; }) ||
                board.ReadSlot(5) == "[CH 005]ARS Wait....2");
    ASSERT_EQ(worker.ReadLine(), "[CH 005]ARS Wait....2");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    EXPECT_TRUE(WaitUntil([&] { return board.ReadSlot(5) == "[CH 005]ARS Wait....2"; }) ||
                board.ReadSlot(5) == "[CH 005]ARS Wait....3");
    EXPECT_EQ(board.ReadSlot(4), "");
    EXPECT_EQ(board.ReadSlot(6), "");
}

// A board of root's, met by a worker of another user: the refusal says whose it is, and what
// is there when it is no board at all.
TEST_F(WorkerTest, RefusalsSayWhatIsAtTheNameAndWhoseItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a worker as another user needs root";
    struct Case {
        const char* label;
        std::function<void()> plant;
        std::string says;
    };
    const std::string path = "/dev/shm/" + std::string(BoardName);
    std::unique_ptr<SharedMem> rootsBoard;
    for (const Case& c :
         {Case{"a board of root's",
               [&] { rootsBoard = std::make_unique<SharedMem>(BoardName, BoardSlots); },
               "is owned by uid 0, not by this user (uid 65534); refusing to use it; if no "
               "process of uid 0 uses it, uid 0 or root can remove it: rm " +
                   path},
          Case{"a directory", [&] { std::filesystem::create_directory(path); },
               "is a directory (owned by uid 0), not a board; refusing to use it"}}) {
        SCOPED_TRACE(c.label);
        rootsBoard.reset();
        std::filesystem::remove_all(path);
        c.plant();
        Child worker = Child::Start("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534",
                                                         "--clear-groups", Worker, "A", "5"});
        EXPECT_EQ(worker.Wait(), 1);
        EXPECT_EQ(worker.ReadAll(), "Lintack: cannot use the channel board: shared memory object " +
                                        path + " " + c.says + "\n");
    }
    rootsBoard.reset();
    std::filesystem::remove_all(path);
}

// A board left with the wrong size by holders that are gone: the refusal says how to clear it.
TEST_F(WorkerTest, ALeftOverBoardOfTheWrongSizeSaysHowToClearIt) {
    ASSERT_TRUE(PlantSegment(BoardName, 0600, 4096));
    Child worker = Child::Start(Worker, {"A", "5"});
    EXPECT_EQ(worker.Wait(), 1);
    const std::string output = worker.ReadAll();
    EXPECT_NE(output.find("has 4096 bytes, not the 102400 of a board; refusing to use it; no "
                          "process holds it, so it can go: rm /dev/shm/ChannelMessage\n"),
              std::string::npos)
        << output;
}

// Where a terminate reaches a worker whose output nobody reads: while it waits for room for its
// line (up to half a second), or while it waits for the next second. The worker is stopped
// there, so that the request lands there however loaded the machine is; it must take it at
// once, ending with 0 before it posts another text.
struct MomentCase {
    const char* label;
    std::vector<long> calls;  // the system calls that wait there
};

void PrintTo(const MomentCase& c, std::ostream* os) { *os << c.label; }

class WorkerTerminateTest : public WorkerTest, public ::testing::WithParamInterface<MomentCase> {};

TEST_P(WorkerTerminateTest, EndsAtOnceWhereverTheRequestLands) {
    const MomentCase& c = GetParam();
    platform::UniqueFd readEnd, writeEnd;
    ASSERT_TRUE(MakeFullPipe(readEnd, writeEnd));
    std::error_code error;
    auto worker = SpawnWritingTo(writeEnd.Get(), Worker, {"A", "7"}, error);
    ASSERT_TRUE(worker) << error.message();
    const EndedAnyway ended(worker);
    const int pid = worker.Pid();
    SharedMem board(BoardName, BoardSlots);
    ASSERT_TRUE(WaitUntil([&] { return !board.ReadSlot(7).empty(); }));

    const auto waitingThere = [&] {
        const long call = SystemCallOf(pid);
        return std::find(c.calls.begin(), c.calls.end(), call) != c.calls.end();
    };
    // Stopped where it waits; should it have moved on before the stop took, it goes on to
    // the next cycle and is caught there.
    std::string text;
    ASSERT_TRUE(WaitUntil([&] {
        if (!waitingThere()) return false;
        SendSignal(pid, SIGSTOP);
        if (!WaitUntil([&] { return IsStopped(pid); })) return false;
        if (waitingThere()) {
            text = board.ReadSlot(7);
            return true;
        }
        SendSignal(pid, SIGCONT);
        return false;
    }));

    SendSignal(pid, SIGTERM);
    const auto resumed = std::chrono::steady_clock::now();
    SendSignal(pid, SIGCONT);
    EXPECT_FALSE(worker.WaitFor(10s));
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - resumed)
                            .count();
    EXPECT_EQ(worker.ExitCode(), 0);
    EXPECT_EQ(board.ReadSlot(7), text) << "it posted again before it took the request";
    std::printf("terminate %s: ended %lld ms after it went on\n", c.label,
                static_cast<long long>(tookMs));
}

INSTANTIATE_TEST_SUITE_P(Moments, WorkerTerminateTest,
                         ::testing::Values(
#ifdef SYS_poll
                             MomentCase{"WaitingForRoomForItsLine", {SYS_ppoll, SYS_poll}},
#else
                             MomentCase{"WaitingForRoomForItsLine", {SYS_ppoll}},
#endif
                             MomentCase{"WaitingForTheNextSecond", {SYS_rt_sigtimedwait}}),
                         [](const auto& row) { return std::string(row.param.label); });

}  // namespace
