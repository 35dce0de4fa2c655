// corvane-board against a live board of its own with real workers: its lines, JSON and metrics, and
// what it does when there is no board or one that is not ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/WorkerPool.h"
#include "platform/pipe.h"
#include "platform/signals.h"
#include "support/PoolSupport.h"
#include "support/StatusCheck.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string Program = CORVANE_BOARD_PATH;
const std::string Worker = fs::canonical(LINTACK_PATH).string();
// Its own board, for everything it starts: other programs' workers run beside.
const std::string Board = ProgramBoard();
const std::string Helper = fs::canonical(TEST_CHILD_PATH).string();
const std::string Promtool = PROMTOOL_PATH;
constexpr long long BoardBytes = static_cast<long long>(BoardSlots) * SlotSize;
const std::string ReplacedMessage =
    "the channel board was replaced by another program; reading the new one";
const std::string NoBoardLine = "corvane-board: no channel board: no worker is running\n";

struct BoardRun {
    int status;
    std::string output;  // standard output and error together
};

// Reads the output before waiting: a child that writes more than a pipe holds would block until
// someone drains it, and waiting first would then never see it end. Reading and waiting each have
// their own 30 s limit.
BoardRun RunBoard(const std::vector<std::string>& args) {
    Child child = Child::Start(Program, args);
    std::string output = child.ReadAll(30s);
    return {child.Wait(30s), std::move(output)};
}

// The value of one sample line of a metrics text; -1 when it is not there.
long long Sample(const std::string& metrics, const std::string& series) {
    std::istringstream lines(metrics);
    // The space after the series name makes the match exact: a longer name with the same beginning
    // does not count, nor does a "# TYPE" line. For "corvane_board_present 1" the value starts at
    // 21 + 1 = 22 and gives 1.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(series + " ", 0) == 0) return std::stoll(line.substr(series.size() + 1));
    // A missing series must differ from one whose value is 0, since many tests expect exactly 0.
    return -1;
}

class LiveBoardTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (int pid : FindProcesses(Worker, Board)) SendSignal(pid, SIGKILL);
    }
    ScopedBoardName name{Board};
};

class WithAllWorkers : public LiveBoardTest {
protected:
    void SetUp() override {
        pool.Act(command::StartAll{true}, CoreClock::now());
        ASSERT_EQ(pool.WorkerCount(), ChannelCount);
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (int i = 0; i < ChannelCount; ++i)
                    if (board.ReadSlot(i).rfind(StatusPrefix(i), 0) != 0) return false;
                return true;
            },
            30s));
    }
    void SignalWorkers(int signal, std::initializer_list<int> channels = {}) {
        if (channels.size() == 0)
            for (int i = 0; i < ChannelCount; ++i) SendSignal(pool.Channel(i).Pid, signal);
        for (int channel : channels) SendSignal(pool.Channel(channel).Pid, signal);
    }
    void TearDown() override {
        SignalWorkers(SIGCONT);
        pool.Act(command::KillAll{}, CoreClock::now());
        Drive(pool, [&] { return !pool.KillPending(); });
        LiveBoardTest::TearDown();
    }
    MemoryLog log;
    WorkerPool pool{log, CoreClock::now()};
    SharedMem board{Board, BoardSlots};
};

TEST_F(WithAllWorkers, PlainLinesAreWhatThePoolLists) {
    // Stopped workers post nothing, so both readers see the same board; one stopped while it
    // held its slot keeps holding it, and both readers show it as busy.
    SignalWorkers(SIGSTOP);
    // Sent is not landed: a worker still running could post between the two reads.
    ASSERT_TRUE(WaitUntil([&] {
        // Asks the system about each process instead of trusting the signal call, and starts over
        // from channel 0 until a single pass finds all of them stopped.
        for (int i = 0; i < ChannelCount; ++i)
            if (!IsStopped(pool.Channel(i).Pid)) return false;
        return true;
    }));
    // The pool's list goes to the log and the program's to its output. Both are taken between
    // SIGSTOP and SIGCONT; resuming the workers earlier would let the counts move between the two
    // readings.
    pool.Act(command::ListState{}, CoreClock::now());
    const BoardRun run = RunBoard({});
    SignalWorkers(SIGCONT);
    std::string listed;
    for (const auto& line : log.Lines) listed += line + "\n";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, listed);
    // Equality alone would also hold for two empty lists, so the number of lines and one known
    // line are checked too. It also shows that the log held nothing but the list.
    EXPECT_EQ(log.Lines.size(), 200u);
    // The leading newline ties the match to the start of a line; without it "5:" would also be
    // found inside "15:" or "105:".
    EXPECT_NE(run.output.find("\n5:[CH 005]ARS Wait...."), std::string::npos);
}

TEST_F(WithAllWorkers, JsonParsesWithAnEntryPerChannel) {
    const BoardRun run = RunBoard({"--json"});
    ASSERT_EQ(run.status, 0) << run.output;
    const auto document = nlohmann::json::parse(run.output);  // throws on anything malformed
    const auto& channels = document.at("channels");
    // Must stop the test on a wrong size: operator[] on a constant JSON array does no range check,
    // so the loop below relies on there being 200 entries.
    ASSERT_EQ(channels.size(), 200u);
    for (int i = 0; i < ChannelCount; ++i) {
        SCOPED_TRACE("channel " + std::to_string(i));
        const auto& entry = channels[static_cast<std::size_t>(i)];
        EXPECT_EQ(entry.at("channel"), i);
        // Channels 0 to 99 are ARS and 100 to 199 are FAX; the per-kind totals of 100 in the other
        // tests rest on this split.
        EXPECT_EQ(entry.at("kind"), i < 100 ? "ARS" : "FAX");
        const std::string text = entry.at("text");
        ASSERT_EQ(text.rfind(StatusPrefix(i), 0), 0u) << text;
        // The count is the number that follows the prefix: "[CH 005]ARS Wait....7" must give 7.
        // The check before it makes sure the prefix is there to cut off.
        EXPECT_EQ(entry.at("count"), std::stoll(text.substr(StatusPrefix(i).size())));
    }
}

TEST_F(WithAllWorkers, MetricsPassPromtoolAndCountStuckChannels) {
    const BoardRun all = RunBoard({"--metrics", "--per-channel"});
    ASSERT_EQ(all.status, 0) << all.output;
    const std::string file =
        (fs::temp_directory_path() / ("corvane-metrics-" + std::to_string(::getpid()))).string();
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the next line opens it.
    std::ofstream(file) << all.output;
    platform::UniqueFd input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // The name goes away at once, but the open descriptor keeps the contents readable. promtool
    // gets them as its standard input, and no file stays behind if a later check fails.
    fs::remove(file);
    Child check = Child::Start(Promtool, {"check", "metrics"}, input.Get());
    const std::string verdict = check.ReadAll();
    // Both texts are printed on failure because promtool's complaint means little without the
    // metrics it refers to.
    EXPECT_EQ(check.Wait(), 0) << verdict << all.output;

    EXPECT_EQ(Sample(all.output, "corvane_board_present"), 1);
    EXPECT_EQ(Sample(all.output, "corvane_channels_posting{kind=\"ARS\"}"), 100);
    EXPECT_EQ(Sample(all.output, "corvane_channels_posting{kind=\"FAX\"}"), 100);
    EXPECT_EQ(Sample(all.output, "corvane_channels_stuck{kind=\"ARS\"}"), 0);
    EXPECT_EQ(Sample(all.output, "corvane_channels_stuck{kind=\"FAX\"}"), 0);
    // The first and last channel of each kind, and one from the middle. A missing series gives -1,
    // so "at least 0" also proves that the line is there.
    for (int i : {0, 5, 99, 100, 199})
        EXPECT_GE(Sample(all.output, "corvane_channel_cycles{channel=\"" + std::to_string(i) +
                                         "\",kind=\"" + (i < 100 ? "ARS" : "FAX") + "\"}"),
                  0)
            << i;

    // One channel of each kind stops posting, so each kind must move by exactly one: 100 posting
    // and 0 stuck become 99 and 1.
    SignalWorkers(SIGSTOP, {5, 150});
    const BoardRun stuck = RunBoard({"--metrics"});
    // Resumed before the results are checked, so a failing check does not leave these two stopped.
    SignalWorkers(SIGCONT, {5, 150});
    ASSERT_EQ(stuck.status, 0) << stuck.output;
    EXPECT_EQ(Sample(stuck.output, "corvane_channels_posting{kind=\"ARS\"}"), 99);
    EXPECT_EQ(Sample(stuck.output, "corvane_channels_posting{kind=\"FAX\"}"), 99);
    EXPECT_EQ(Sample(stuck.output, "corvane_channels_stuck{kind=\"ARS\"}"), 1);
    EXPECT_EQ(Sample(stuck.output, "corvane_channels_stuck{kind=\"FAX\"}"), 1);
}

TEST_F(WithAllWorkers, WatchIntoAPipePrintsALineOfCountsASecondUntilTerminated) {
    Child watch = Child::Start(Program, {"--watch"});
    // regex_match has to cover the whole line, so nothing may follow the counts while no channel
    // is stuck or held.
    const std::regex allPosting(
        R"(\d\d:\d\d:\d\d ARS posting 100 stuck 0 empty 0 held 0, FAX posting 100 stuck 0 empty 0 held 0)");
    // Two lines, to show that the watch goes on after its first report.
    for (int i = 0; i < 2; ++i) {
        const auto line = watch.ReadLine(10s);
        ASSERT_TRUE(line);
        EXPECT_TRUE(std::regex_match(*line, allPosting)) << *line;
    }
    SignalWorkers(SIGSTOP, {42});
    // The list of stuck channels must end the line and hold only 42; "stuck: 42, 43" would not
    // match.
    const std::regex oneStuck(R"(.* ARS posting 99 stuck 1 empty 0 held 0, .*; stuck: 42)");
    bool seen = false;
    // The lines right after the stop may still count 42 as posting, as its text may have changed
    // since the look before. Ten lines leave room for that.
    for (int i = 0; i < 10 && !seen; ++i) {
        const auto line = watch.ReadLine(10s);
        ASSERT_TRUE(line);
        seen = std::regex_match(*line, oneStuck);
    }
    SignalWorkers(SIGCONT, {42});
    EXPECT_TRUE(seen) << "channel 42 never showed as stuck";
    watch.Process().RequestExit();
    EXPECT_EQ(watch.Wait(), 0);
}

// Slots held by a stopped writer: shown as held in every form, never as empty, and the whole
// board read within a bound however many are held.
TEST_F(LiveBoardTest, HeldSlotsShowAsHeldInEveryForm) {
    SharedMem board(Board, BoardSlots);
    board.WriteSlot(5, "[CH 005]ARS Wait....7");
    board.WriteSlot(43, "[CH 043]ARS Wait....9");
    board.WriteSlot(150, "[CH 150]FAX Wait....3");
    // What each form shows with slot 43 held, then with every slot held (20 s before: the bound
    // is for the whole read, not each slot).
    struct Form {
        const char* held;  // as the stall helper takes them
        std::vector<std::string> args;
        std::function<void(const std::string& output)> check;
    };
    const std::vector<Form> forms = {
        {"43",
         {},
         [](const std::string& output) {
             EXPECT_NE(output.find("\n43:" + BusySlot + "\n"), std::string::npos) << output;
             EXPECT_NE(output.find("\n5:[CH 005]ARS Wait....7\n"), std::string::npos);
         }},
        {"43",
         {"--json"},
         [](const std::string& output) {
             const auto channels = nlohmann::json::parse(output).at("channels");
             EXPECT_EQ(channels[43], (nlohmann::json{{"channel", 43},
                                                     {"kind", "ARS"},
                                                     {"busy", true},
                                                     {"text", nullptr},
                                                     {"count", nullptr}}));
             EXPECT_EQ(channels[5].at("busy"), false);
             EXPECT_EQ(channels[5].at("count"), 7);
         }},
        // Texts that never change: 5 and 150 are stuck, 43 only held, the rest empty.
        {"43",
         {"--metrics"},
         [](const std::string& output) {
             EXPECT_EQ(Sample(output, "corvane_channels_busy{kind=\"ARS\"}"), 1);
             EXPECT_EQ(Sample(output, "corvane_channels_busy{kind=\"FAX\"}"), 0);
             EXPECT_EQ(Sample(output, "corvane_channels_stuck{kind=\"ARS\"}"), 1);
             EXPECT_EQ(Sample(output, "corvane_channels_stuck{kind=\"FAX\"}"), 1);
             EXPECT_EQ(Sample(output, "corvane_channels_posting{kind=\"ARS\"}"), 0);
             EXPECT_NE(output.find("# TYPE corvane_channels_busy gauge\n"), std::string::npos);
         }},
        {"43",
         {"--watch"},
         [](const std::string& line) {
             EXPECT_TRUE(std::regex_match(
                 line, std::regex(R"(.* ARS posting 1 stuck 0 empty 98 held 1, FAX posting 1 )"
                                  R"(stuck 0 empty 99 held 0; held: 43)")))
                 << line;
         }},
        {"all",
         {},
         [](const std::string& output) {
             EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 200);
             EXPECT_NE(output.find("\n199:" + BusySlot + "\n"), std::string::npos);
             EXPECT_EQ(output.find("(slot busy)"), 2u);  // "0:" first
         }},
        {"all",
         {"--json"},
         [](const std::string& output) {
             const auto document = nlohmann::json::parse(output);
             for (const auto& entry : document.at("channels")) EXPECT_EQ(entry.at("busy"), true);
         }},
        {"all",
         {"--metrics"},
         [](const std::string& output) {
             EXPECT_EQ(Sample(output, "corvane_channels_busy{kind=\"ARS\"}"), 100);
             EXPECT_EQ(Sample(output, "corvane_channels_busy{kind=\"FAX\"}"), 100);
         }},
    };
    for (const char* held : {"43", "all"}) {
        Child stall = Child::Start(Helper, {"stall", Board, held});
        ASSERT_EQ(stall.ReadLine(), "holding");
        stall.Process().Signal(SIGSTOP);
        for (const Form& form : forms) {
            if (std::string(form.held) != held) continue;
            const std::string label = form.args.empty() ? "plain" : form.args[0];
            SCOPED_TRACE(std::string(held) + " held, " + label);
            if (label == "--watch") {
                Child watch = Child::Start(Program, form.args);
                const auto line = watch.ReadLine(10s);
                ASSERT_TRUE(line);
                form.check(*line);
                watch.Process().RequestExit();
                EXPECT_EQ(watch.Wait(), 0);
                continue;
            }
            const auto start = std::chrono::steady_clock::now();
            const BoardRun run = RunBoard(form.args);
            const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
            ASSERT_EQ(run.status, 0) << run.output;
            form.check(run.output);
            if (std::string(held) == "all") {
                EXPECT_LT(tookMs, 5000);
                std::printf("every slot held: %s took %lld ms\n", label.c_str(),
                            static_cast<long long>(tookMs));
            }
        }
        stall.Process().Kill();
        stall.Wait();
    }
}

// Another program resizes the board, puts its size back, then removes it and makes it anew: the
// watch says so each time and goes on counting, as the manager does.
TEST_F(LiveBoardTest, WatchGoesOnAfterTheBoardIsResizedOrReplaced) {
    SharedMem first(Board, BoardSlots);
    first.WriteSlot(5, "[CH 005]ARS Wait....1");
    Child watch = Child::Start(Program, {"--watch"});
    const std::regex counts(R"(\d\d:\d\d:\d\d ARS posting \d+ stuck \d+ empty \d+ held 0, .*)");
    // The next line that matches `wanted`, within `lines` lines; each is kept in `seen`.
    std::vector<std::string> seen;
    auto lineLike = [&](const std::regex& wanted, int lines) {
        for (int i = 0; i < lines; ++i) {
            const auto line = watch.ReadLine(10s);
            if (!line) return false;
            seen.push_back(*line);
            if (std::regex_match(*line, wanted)) return true;
        }
        return false;
    };
    auto says = [&](const std::string& text) { return std::regex(".*" + text + ".*"); };
    ASSERT_TRUE(lineLike(counts, 1)) << seen.back();

    const std::string path = "/dev/shm/" + std::string(Board);
    ASSERT_EQ(::truncate(path.c_str(), 50000), 0);
    EXPECT_TRUE(lineLike(says("the channel board was changed by another program: " + path +
                              " now has 50000 bytes, not 102400"),
                         5))
        << seen.back();
    ASSERT_EQ(::truncate(path.c_str(), BoardBytes), 0);
    EXPECT_TRUE(lineLike(counts, 5)) << seen.back();

    RemoveSegment(Board);
    SharedMem second(Board, BoardSlots);
    ASSERT_TRUE(second.WasCreated());
    seen.clear();
    EXPECT_TRUE(lineLike(says(ReplacedMessage), 5)) << seen.back();
    EXPECT_TRUE(lineLike(counts, 1)) << seen.back();
    // Told once: the lines after it only count.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(lineLike(counts, 1)) << seen.back();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const std::string& line) {
                                return line.find(ReplacedMessage) != std::string::npos;
                            }),
              1);
    watch.Process().RequestExit();
    EXPECT_EQ(watch.Wait(), 0);
}

// --watch into a pipe that is full and that nobody reads, as when its reader hangs: no line can
// go out, and each stop request must still end it, with exit code 0.
class WatchIntoAFullPipe : public ::testing::TestWithParam<int> {};

TEST_P(WatchIntoAFullPipe, EndsOnAStopRequest) {
    platform::UniqueFd readEnd, writeEnd;
    ASSERT_TRUE(MakeFullPipe(readEnd, writeEnd));

    std::error_code error;
    auto watch = SpawnWritingTo(writeEnd.Get(), Program, {"--watch"}, error);
    ASSERT_TRUE(watch) << error.message();
    const EndedAnyway ended(watch);
    // Sent before the program holds it, the signal would end it by its default action: wait
    // until it waits where a request is taken, for room for its line or for the next look.
    ASSERT_TRUE(WaitUntil([&] {
        const long call = SystemCallOf(watch.Pid());
        return call == SYS_ppoll || call == SYS_rt_sigtimedwait;
    }));
    const auto asked = std::chrono::steady_clock::now();
    watch.Signal(GetParam());
    ASSERT_FALSE(watch.WaitFor(20s))
        << "SIG" << platform::SignalName(GetParam()) << " did not end it";
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - asked)
                            .count();
    EXPECT_EQ(watch.ExitCode(), 0);
    std::printf("--watch into a full pipe: SIG%s ended it in %lld ms\n",
                platform::SignalName(GetParam()).c_str(), static_cast<long long>(tookMs));
}

// The generator names each case after its signal, so a failure shows which of the three requests
// was ignored.
INSTANTIATE_TEST_SUITE_P(Signals, WatchIntoAFullPipe, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& row) { return platform::SignalName(row.param); });

TEST_F(LiveBoardTest, NoBoardOrALeftOverOneIsExitThreeAndNothingIsMade) {
    const std::vector<std::vector<std::string>> oneShots = {{}, {"--json"}};
    // No board at all: nothing may appear under the name.
    for (const auto& args : oneShots) {
        const BoardRun run = RunBoard(args);
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.output, NoBoardLine);
        EXPECT_FALSE(StatSegment(Board)) << "corvane-board made a board";
    }
    const BoardRun metrics = RunBoard({"--metrics"});
    EXPECT_EQ(metrics.status, 0);
    EXPECT_EQ(Sample(metrics.output, "corvane_board_present"), 0);
    EXPECT_EQ(Sample(metrics.output, "corvane_channels_posting{kind=\"ARS\"}"), 0);
    EXPECT_FALSE(StatSegment(Board));

    // A board left over by a worker killed with kill -9: held by nobody.
    {
        Child worker = Child::Start(Worker, {"A", "7"});
        ASSERT_TRUE(worker.ReadLine());
        ASSERT_TRUE(WaitUntil(
            [] { return ReadSegmentBytes(Board).substr(7 * SlotSize, 8) == "[CH 007]"; }));
        worker.Process().Kill();
        worker.Wait();
    }
    const std::string leftOver = ReadSegmentBytes(Board);
    ASSERT_EQ(leftOver.substr(7 * SlotSize, 8), "[CH 007]");
    for (const auto& args : oneShots) {
        const BoardRun run = RunBoard(args);
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.output, NoBoardLine);
    }
    EXPECT_EQ(ReadSegmentBytes(Board), leftOver);
    // And the next worker still empties it.
    SharedMem next(Board, BoardSlots);
    EXPECT_TRUE(next.WasCreated());
    EXPECT_EQ(next.ReadSlot(7), "");
}

// Something that is no board at the board's name is refused at once, saying what it is and
// whose; a FIFO would block a plain open until a writer came.
TEST_F(LiveBoardTest, WhatIsNoBoardIsRefusedAtOnceAndStaleFiguresGo) {
    const std::string path = "/dev/shm/" + std::string(Board);
    const std::string metrics = (std::filesystem::temp_directory_path() /
                                 ("corvane-planted-" + std::to_string(::getpid()) + ".prom"))
                                    .string();
    for (const auto& [plant, is] : {std::pair<std::function<int()>, std::string>{
                                        [&] { return ::mkfifo(path.c_str(), 0600); }, "a FIFO"},
                                    {[&] { return ::mkdir(path.c_str(), 0700); }, "a directory"}}) {
        SCOPED_TRACE(is);
        RemoveSegment(Board);
        ASSERT_EQ(plant(), 0);
        std::ofstream(metrics) << "corvane_board_present 1\n";
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, {"--json"}, {"--metrics"}, {"--metrics-file", metrics}}) {
            SCOPED_TRACE(args.empty() ? "no option" : args[0]);
            const BoardRun run = RunBoard(args);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(
                run.output.find("shared memory object " + path + " is " + is + " (owned by uid " +
                                std::to_string(::geteuid()) + "), not a board; refusing to use it"),
                std::string::npos)
                << run.output;
        }
        EXPECT_FALSE(std::filesystem::exists(metrics));
    }
    RemoveSegment(Board);
}

// What lstat says of a path: enough to tell that it is the same object, untouched.
struct PathFacts {
    unsigned long long inode;
    unsigned mode;
    unsigned long long device;  // for a device node: which device
    friend bool operator==(const PathFacts&, const PathFacts&) = default;
};
std::optional<PathFacts> Facts(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return PathFacts{st.st_ino, st.st_mode, st.st_rdev};
}
bool IsRegular(const std::string& path) {
    const auto facts = Facts(path);
    return facts && S_ISREG(facts->mode);
}

// A folder of its own for the metrics file, removed with whatever is left in it.
class MetricsFolder {
public:
    MetricsFolder() {
        // mkdtemp writes the name it chose over the six X's, so it needs an array it can change
        // and not a string literal.
        char pattern[] = "/tmp/corvane-metrics-XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    ~MetricsFolder() {
        // The form with an error code does not throw, which a destructor must not do.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    // Names in the folder: nothing may be left beside the metrics file.
    std::vector<std::string> Names() const {
        // Directory entries come in no fixed order. The tests compare with a single expected name,
        // so no sorting is needed.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        return names;
    }

private:
    std::string folder_;
};

// Something under the metrics file's name that is not a regular file, and how it is named.
struct NonRegularCase {
    // Used as the end of the test's name, which allows only letters, digits and underscores there.
    const char* label;
    const char* described;
    // Makes the object at the given path and returns false if it could not, in which case the
    // first use skips the test and the later one tries again.
    std::function<bool(const std::string&)> make;
};
// GoogleTest finds this by the type of its argument and uses it to print a parameter; otherwise it
// would print the raw bytes of the struct.
void PrintTo(const NonRegularCase& c, std::ostream* os) { *os << c.label; }

std::vector<NonRegularCase> NonRegularPaths() {
    return {
        {"CharacterDevice", "a character device",
         [](const std::string& path) {
             // /dev/full's own device, in a folder of the test's: were it replaced, nothing
             // of the system would be lost.
             struct stat full {};
             // Making a device node needs a privilege that ordinary users lack; mknod then fails
             // and the case is skipped.
             return ::stat("/dev/full", &full) == 0 &&
                    ::mknod(path.c_str(), S_IFCHR | 0666, full.st_rdev) == 0;
         }},
        {"Fifo", "a FIFO",
         [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
        {"Socket", "a socket",
         [](const std::string& path) {
             // The descriptor closes when the lambda returns, but the name that bind made stays in
             // the folder until it is removed.
             platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // A socket path must fit in sun_path with its closing zero, so a path exactly as long
             // as the array is already too long. The strcpy below depends on this check.
             if (!fd || path.size() >= sizeof address.sun_path) return false;
             std::strcpy(address.sun_path, path.c_str());
             return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         }},
        {"Directory", "a directory",
         [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }},
    };
}

class NonRegularMetricsPath : public ::testing::TestWithParam<NonRegularCase> {
protected:
    MetricsFolder folder;
};

TEST_P(NonRegularMetricsPath, IsRefusedAndLeftAsItIs) {
    const NonRegularCase& c = GetParam();
    const std::string path = folder.Path("corvane.prom");
    if (!c.make(path)) GTEST_SKIP() << "cannot make " << c.label << ": " << std::strerror(errno);
    // Taken before the first run. Inode and mode together show a replacement or a change of
    // permissions, and the device number covers the device node.
    const auto before = Facts(path);
    const std::string says = "refusing to write the metrics to " + path + ": it is " + c.described;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--metrics-file", path},
                                                 {"--metrics-file", path, "--every", "0.5"}}) {
        SCOPED_TRACE(args.size() == 2 ? "once" : "--every");
        const BoardRun run = RunBoard(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.output.find(says), std::string::npos) << run.output;
        EXPECT_EQ(Facts(path), before);
        // The refusal must also leave no temporary file beside the object.
        EXPECT_EQ(folder.Names(), std::vector<std::string>{"corvane.prom"});
    }
    // Put there while --every runs: refused at the next rewrite (0.5 s), and never removed at
    // the end (86400 s: the first file is the only one, and SIGTERM ends it).
    for (const char* every : {"0.5", "86400"}) {
        SCOPED_TRACE(std::string("--every ") + every);
        // remove_all, because the object from the round before may be a directory.
        fs::remove_all(path);
        Child writer = Child::Start(Program, {"--metrics-file", path, "--every", every});
        // Waits for the first metrics file, so the object is planted under a writer that is
        // already running and has written once.
        ASSERT_TRUE(WaitUntil([&] { return IsRegular(path); }));
        // A rewrite may slip in between; then once more.
        ASSERT_TRUE(WaitUntil([&] {
            // With --every 0.5 the writer can put a new file there after the remove and before the
            // make. The make then fails because the name is taken, and the next try removes that
            // file and starts over.
            std::error_code ignored;
            fs::remove(path, ignored);
            return c.make(path);
        }));
        const auto planted = Facts(path);
        const bool rewrites = std::string(every) == "0.5";
        // Only the 86400 s writer is asked to end. The 0.5 s one has to end by itself when its
        // next rewrite meets the object, which is why it must exit with 1 and the other with 0.
        if (!rewrites) writer.Process().RequestExit();
        const std::string output = writer.ReadAll(30s);
        EXPECT_EQ(writer.Wait(30s), rewrites ? 1 : 0) << output;
        if (rewrites) {
            EXPECT_NE(output.find(says), std::string::npos) << output;
        }
        EXPECT_EQ(Facts(path), planted);
        EXPECT_EQ(folder.Names(), std::vector<std::string>{"corvane.prom"});
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NonRegularMetricsPath, ::testing::ValuesIn(NonRegularPaths()),
                         [](const auto& row) { return std::string(row.param.label); });

TEST(MetricsFile, ALinkIsReplacedItselfAndItsTargetIsLeftAlone) {
    MetricsFolder folder;
    const std::string path = folder.Path("corvane.prom"), target = folder.Path("target");
    std::ofstream(target) << "the target's own\n";
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    const BoardRun run = RunBoard({"--metrics-file", path});
    EXPECT_EQ(run.status, 0) << run.output;
    // Looks at the name itself, so this holds only if the link was replaced by a file; writing
    // through it would leave the link in place and change the target.
    EXPECT_TRUE(IsRegular(path));
    // Only the name is looked for, without a value: this test sets up no board, and the file is
    // written with or without one.
    EXPECT_NE(ReadFile(path).find("corvane_board_present "), std::string::npos);
    EXPECT_EQ(ReadFile(target), "the target's own\n");
}

TEST(MetricsFile, EveryRemovesOnlyTheFileItWrote) {
    MetricsFolder folder;
    const std::string path = folder.Path("corvane.prom");
    {
        // With a day between rewrites the file is written just once, so what happens to it
        // afterwards comes from the end of the program and not from another write.
        Child writer = Child::Start(Program, {"--metrics-file", path, "--every", "86400"});
        ASSERT_TRUE(WaitUntil([&] { return IsRegular(path); }));
        writer.Process().RequestExit();
        EXPECT_EQ(writer.Wait(), 0);
        EXPECT_FALSE(Facts(path)) << "its own file stayed";
    }
    // Another program's file, renamed over it after its last write.
    Child writer = Child::Start(Program, {"--metrics-file", path, "--every", "86400"});
    ASSERT_TRUE(WaitUntil([&] { return IsRegular(path); }));
    std::ofstream(folder.Path("other")) << "another program's\n";
    // The rename puts a different file under the same name in one step. The program must recognise
    // that it is not its own, leave it alone and say so, still with exit code 0.
    fs::rename(folder.Path("other"), path);
    writer.Process().RequestExit();
    const std::string output = writer.ReadAll();
    EXPECT_EQ(writer.Wait(), 0);
    EXPECT_EQ(ReadFile(path), "another program's\n");
    EXPECT_NE(output.find("no longer the file written here"), std::string::npos) << output;
}

class PlantedLiveTest : public ::testing::TestWithParam<PlantCase> {
protected:
    ScopedBoardName name{Board};
};

TEST_P(PlantedLiveTest, IsRefusedWithTheWorkersMessage) {
    const PlantCase& c = GetParam();
    if (c.owner != 0 && ::geteuid() != 0) GTEST_SKIP() << "planting for another user needs root";
    ASSERT_TRUE(PlantSegment(Board, c.mode, c.size, c.owner));
    const std::string before = ReadSegmentBytes(Board);

    // Every reader refuses it with the same reason, in its own words; the worker says it first.
    // A board of the wrong size may be one that another program resized under a running bank:
    // --watch says so and waits for its size to come back, as the manager does.
    const bool wrongSize = std::string(c.label) == "WrongSize";
    struct Reader {
        std::string label;
        std::vector<std::string> args;  // corvane-board's; none for the worker
        std::string says;               // what comes before the reason
    };
    std::vector<Reader> readers = {
        {"worker", {}, "Lintack: cannot use the channel board: "},
        {"plain", {}, "corvane-board: cannot use the channel board: "},
        {"--json", {"--json"}, "corvane-board: cannot use the channel board: "},
        {"--metrics", {"--metrics"}, "corvane-board: cannot use the channel board: "}};
    if (!wrongSize) readers.push_back({"--watch", {"--watch"}, readers[1].says});
    std::string reason;
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.label);
        BoardRun run{};
        if (reader.label == "worker") {
            Child worker = Child::Start(Worker, {"A", "1"});
            run.output = worker.ReadAll();
            run.status = worker.Wait();
        } else {
            run = RunBoard(reader.args);
        }
        EXPECT_EQ(run.status, 1);
        ASSERT_EQ(run.output.rfind(reader.says, 0), 0u) << run.output;
        const std::string said = run.output.substr(reader.says.size());
        if (reason.empty()) {
            reason = said;
            EXPECT_NE(reason.find(c.expected), std::string::npos) << reason;
        }
        EXPECT_EQ(said, reason);
    }
    if (wrongSize) {
        Child watch = Child::Start(Program, {"--watch"});
        for (int i = 0; i < 2; ++i) {
            const auto line = watch.ReadLine(10s);
            ASSERT_TRUE(line);
            EXPECT_NE(line->find("the channel board was changed by another program: /dev/shm/" +
                                 std::string(Board) + " now has 4096 bytes, not 102400"),
                      std::string::npos)
                << *line;
        }
        watch.Process().RequestExit();
        EXPECT_EQ(watch.Wait(), 0);
    }
    EXPECT_EQ(ReadSegmentBytes(Board), before);
}

INSTANTIATE_TEST_SUITE_P(Refusals, PlantedLiveTest, ::testing::ValuesIn(PlantedBoards()),
                         [](const auto& row) { return std::string(row.param.label); });

TEST(CommandLine, HelpAndBadOptionsAsAnyCommandLineTool) {
    const BoardRun help = RunBoard({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("Usage: corvane-board", 0), 0u);
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Mistakes in single options, then in how they are combined. "0" lies below the smallest
    // interval of 0.5 and "soon" is no number at all; both must be turned down before anything is
    // written.
    for (const Case& c :
         {Case{{"--bogus"}, "unrecognized option '--bogus'"}, Case{{"-x"}, "invalid option -- 'x'"},
          Case{{"extra"}, "unexpected argument 'extra'"},
          Case{{"--json", "--metrics"}, "only one of"},
          Case{{"--metrics-file"}, "requires an argument"},
          Case{{"--metrics-file", "f.prom", "--every", "0"}, "0.5 to 86400"},
          Case{{"--metrics-file", "f.prom", "--every", "soon"}, "'soon'"},
          Case{{"--every", "5"}, "--every needs --metrics-file"},
          Case{{"--per-channel"}, "--per-channel needs"},
          Case{{"--json=yes"}, "doesn't allow an argument"}}) {
        const BoardRun run = RunBoard(c.args);
        // Exit code 2 is for a wrong command line, apart from 1 for a refusal and 3 for no board.
        EXPECT_EQ(run.status, 2) << c.args[0];
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Try 'corvane-board --help'"), std::string::npos) << run.output;
    }
    // The two cases with a bad interval name this file in the current folder; it must not have
    // been made.
    EXPECT_FALSE(fs::exists("f.prom"));
}

}  // namespace
