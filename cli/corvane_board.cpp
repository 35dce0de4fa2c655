// corvane-board: reads the live channel message board for people and for monitoring, without
// ever making, emptying or keeping it.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "cli/BoardView.h"
#include "cli/MetricsFile.h"
#include "cli/WatchScreen.h"
#include "platform/bounded_write.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace {

using Clock = ChannelTracker::Clock;
using namespace std::chrono_literals;

constexpr const char* Program = "corvane-board";

// NoBoard is returned by RunOnce alone. The metrics modes write their figures and the watching
// modes go on looking when there is no board, so for them its absence is no failure.
enum ExitStatus { Ok = 0, Failed = 1, Usage = 2, NoBoard = 3 };

// The board looked at: --board, else CORVANE_BOARD, else ChannelMessage.
std::string Board;

// Written out with fputs, not as a format, so a percent sign needs no doubling here. The range of
// --every is written a second time in ParseSeconds, and the two have to be changed together.
constexpr const char* HelpText =
    R"help(Usage: corvane-board [--json | --watch | --metrics [--per-channel]]
       corvane-board --metrics-file PATH [--every SECONDS] [--per-channel]
Read the channel message board of the running workers (/dev/shm/ChannelMessage). It never
makes, empties or keeps the board, so a board left over by killed workers is still emptied by
the next worker that starts. There is one board under that name for all users, and it belongs
to the user whose worker or manager made it: run this as that user (for the service,
sudo -u corvane corvane-board); a board that belongs to another user is refused.

With no option, print one line per channel as the manager's "View State" lists them:
  5:[CH 005]ARS Wait....7
A slot that another process holds for longer than a read may wait (a stopped writer) is shown
as "5:(slot busy)"; the whole board is read within half a second however many are held.
Control characters (C0 and C1) and backslashes in a text are shown as \xNN.

  --json              print one JSON document with an entry per channel: its number, kind,
                      busy (whether its slot was held), text, and count (the number the text
                      ends in; null when it has none); text and count are null for a held
                      slot; bytes that are not UTF-8 are replaced by U+FFFD
  --watch             redraw a grid of the channels once a second, with counts per kind at the
                      top; stuck, empty and held channels are marked ("!", "." and "#") and
                      coloured; q or Ctrl-C quits. When the output is not a terminal, print one
                      line of counts per second instead. A board that another program resized
                      is told and watched until it has its size again, one removed and made
                      anew is told once; only a board of another user or open to others ends it
  --metrics           print the board's state in Prometheus' text exposition format:
                      corvane_board_present, corvane_channels_posting{kind},
                      corvane_channels_stuck{kind} and corvane_channels_busy{kind}
  --per-channel       with --metrics or --metrics-file, also corvane_channel_cycles{channel,kind},
                      each channel's count (none for a channel without one, or a held one)
  --metrics-file PATH write the metrics to PATH in one step (written beside it, then renamed),
                      for node_exporter's textfile collector. PATH must be a regular file or
                      not be there; a device, FIFO, socket or directory is refused and left as
                      it is, and a symbolic link is itself replaced, its target left alone
  --board NAME        read the board NAME, /dev/shm/NAME, instead of the one CORVANE_BOARD
                      names, or ChannelMessage when it names none
  --every SECONDS     with --metrics-file, rewrite PATH every SECONDS (0.5 to 86400) until
                      ended by SIGTERM, SIGINT or SIGHUP, and remove it then, so that no stale
                      figures stay behind; only if it is still the file it wrote
  -h, --help          show this help and exit
      --version       show the version and exit

A channel is posting when its text changed within the last 3 seconds, stuck when it has a text
that has not changed for 3 seconds, empty when it has none, and held (busy) while another
process holds its slot: its text is unknown then, and it counts as none of the others. A worker
posts once a second, so a single --metrics or --metrics-file reads the board several times
until every channel with a text has either changed or stood still for 3 seconds: about a second
while all workers post, 3 seconds when one is stuck. --watch and --every keep what they saw
from look to look, and count a text not yet watched for 3 seconds as posting. Each look checks
anew that a process holds the board.

Exit status:
  0  success (also --metrics without a board: corvane_board_present is 0 then)
  1  the board cannot be used (another user's, open to others, or of the wrong size; the
     same refusal a worker gives; --watch waits for a wrong size to be put right), or PATH
     cannot be written or is not a regular file
  2  bad command line
  3  no board, or one that no process holds: no worker is running (plain and --json)
)help";

enum class Mode { Lines, Json, Watch, Metrics };

// What ParseOptions hands to main, its combinations already checked: `every` is set only along
// with `metricsFile`, and RunMetricsFile dereferences both on the strength of that. `modeGiven`
// tells a mode that was asked for from the default Lines, which conflicts with nothing.
struct Options {
    Mode mode = Mode::Lines;
    bool modeGiven = false;
    bool perChannel = false;
    std::optional<std::string> metricsFile;
    std::optional<std::chrono::milliseconds> every;
    std::optional<std::string> board;
};

// Never returns, and callers lean on that: takeValue goes on to read the next argument straight
// after calling it, and ParseSeconds goes on to convert its number.
[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", Program,
                 message.c_str(), Program);
    std::exit(Usage);
}

// The whole text must be the number: "5s" is refused because from_chars stops at the "s", before
// the end.
std::chrono::milliseconds ParseSeconds(std::string_view text) {
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The range is tested as "not inside" rather than "below or above", so that "nan", which
    // from_chars accepts, is refused too: every comparison with it is false.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !(seconds >= 0.5 && seconds <= 86400))
        UsageError("invalid number of seconds '" + std::string(text) + "' (0.5 to 86400)");
    // Adding 0.5 before the cast cuts off the fraction rounds to the nearest millisecond: 2.0006
    // gives 2000.6 + 0.5 = 2001.1, so 2001 ms.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

// Reads the arguments from left to right, then checks how they go together, so their order does
// not matter to those last checks. --help and --version end the program where they stand: a bad
// argument before them is still reported, one after them is never looked at. When --board, --every
// or --metrics-file is repeated, the last one counts.
Options ParseOptions(int argc, char** argv) {
    Options options;
    // The same mode given twice is accepted; only two different ones conflict.
    auto setMode = [&](Mode mode, std::string_view name) {
        if (options.modeGiven && options.mode != mode)
            UsageError("only one of --json, --watch and --metrics may be given (" +
                       std::string(name) + ")");
        options.mode = mode;
        options.modeGiven = true;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // "--name=value" or "--name value"
        std::string_view name = arg;
        // Unset is not the same as empty: "--board=" sets an empty value, which is then refused as
        // a missing name instead of taking the next argument.
        std::optional<std::string_view> value;
        // Only long options are split at "=", so "-h=x" keeps its whole text as its name, matches
        // nothing and is refused as an invalid option.
        if (arg.rfind("--", 0) == 0) {
            if (const auto equals = arg.find('='); equals != std::string_view::npos) {
                name = arg.substr(0, equals);
                value = arg.substr(equals + 1);
            }
        }
        // Moves `i` past an argument used as a value, so that the loop does not read it again as
        // an option. The next argument is taken whatever it looks like: "--board --json" names a
        // board "--json". The views stay valid because they point into argv.
        auto takeValue = [&]() -> std::string_view {
            if (value) return *value;
            if (i + 1 >= argc)
                UsageError("option '" + std::string(name) + "' requires an argument");
            return argv[++i];
        };
        auto noValue = [&] {
            if (value) UsageError("option '" + std::string(name) + "' doesn't allow an argument");
        };
        if (name == "-h" || name == "--help") {
            noValue();
            std::fputs(HelpText, stdout);
            std::exit(Ok);
        } else if (name == "--version") {
            noValue();
            std::printf("%s %s\n", Program, CORVANE_VERSION);
            std::exit(Ok);
        } else if (name == "--json") {
            noValue();
            setMode(Mode::Json, name);
        } else if (name == "--watch") {
            noValue();
            setMode(Mode::Watch, name);
        } else if (name == "--metrics") {
            noValue();
            setMode(Mode::Metrics, name);
        } else if (name == "--per-channel") {
            noValue();
            options.perChannel = true;
        } else if (name == "--metrics-file") {
            const auto path = takeValue();
            if (path.empty()) UsageError("option '--metrics-file' needs a file name");
            options.metricsFile = std::string(path);
        } else if (name == "--board") {
            const auto board = takeValue();
            if (board.empty()) UsageError("option '--board' needs a board's name");
            options.board = std::string(board);
        } else if (name == "--every") {
            // A lone "-" is not caught by the branch below, which needs more than one character;
            // like an empty argument it ends as an unexpected argument.
            options.every = ParseSeconds(takeValue());
        } else if (arg.size() > 1 && arg[0] == '-') {
            UsageError(arg.rfind("--", 0) == 0
                           ? "unrecognized option '" + std::string(arg) + "'"
                           : "invalid option -- '" + std::string(arg.substr(1)) + "'");
        } else {
            UsageError("unexpected argument '" + std::string(arg) + "'");
        }
    }
    // Has to come before the --per-channel check: --metrics-file alone turns the mode into Metrics
    // here, and that is what lets --per-channel go with it.
    if (options.metricsFile) {
        if (options.modeGiven && options.mode != Mode::Metrics)
            UsageError("--metrics-file goes only with --metrics and --per-channel");
        options.mode = Mode::Metrics;
    }
    // Without this, main would send a lone --every to RunMetricsFile, which dereferences the path
    // unchecked.
    if (options.every && !options.metricsFile) UsageError("--every needs --metrics-file");
    if (options.perChannel && options.mode != Mode::Metrics)
        UsageError("--per-channel needs --metrics or --metrics-file");
    return options;
}

// Returns the exit status, so that a caller can report and end in one return statement.
int Refused(const std::string& why) {
    std::fprintf(stderr, "%s: cannot use the channel board: %s\n", Program, why.c_str());
    return Failed;
}

// The flush is part of the check: a short text may only reach stdio's buffer in fwrite, and a full
// disk, say, would then show first when the buffer is written out.
bool Print(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot write the output: %s\n", Program, std::strerror(errno));
        return false;
    }
    return true;
}

// A refusal is tested before the absence of a board, since a refused board is not Held either and
// would otherwise be reported as no board, with status 3 instead of 1.
int RunOnce(Mode mode) {
    const auto look = LookAtBoard(Board);
    if (Refuses(look.Presence)) return Refused(look.Error);
    if (look.Presence != BoardPresence::Held) {
        std::fprintf(stderr, "%s: %s\n", Program, NoBoardMessage);
        return NoBoard;
    }
    return Print(mode == Mode::Json ? ChannelsJson(look) : PlainLines(look)) ? Ok : Failed;
}

// How often the board is looked at while watching: twice per post, so that a posting worker
// never looks stuck by the chance of when we look.
constexpr auto LookPeriod = 500ms;

// Looks until every channel is settled; false when the board was refused.
bool LookUntilSettled(ChannelTracker& tracker, std::string& refused) {
    for (;;) {
        auto look = LookAtBoard(Board);
        const auto now = Clock::now();
        if (Refuses(look.Presence)) {
            refused = look.Error;
            return false;
        }
        // `look` is moved from here, so its presence and error have to be read before. The tracker
        // observes and judges with the same `now`.
        tracker.Observe(std::move(look), now);
        if (tracker.Settled(now)) return true;
        // Half of 500 ms, so four looks a second: a change is noticed about 250 ms after it at the
        // latest, plus the time a look takes.
        std::this_thread::sleep_for(LookPeriod / 2);
    }
}

// The stop requests (SIGTERM, SIGINT, SIGHUP), held from now on; a program that cannot hold
// them could not end cleanly, so it says so and ends.
platform::StopSignals HoldStopRequests() {
    // Called before the first look in both loops that use it, so a request that comes during a
    // look or a write waits for the next StopRequestedWithin instead of ending the program
    // halfway.
    platform::StopSignals requests;
    if (auto error = requests.Hold(platform::StopSignals::Requests::Stop)) {
        std::fprintf(stderr, "%s: cannot hold stop requests: %s\n", Program,
                     error.message().c_str());
        std::exit(Failed);
    }
    return requests;
}

// True when a stop request came within `period`.
bool StopRequestedWithin(platform::StopSignals& requests, std::chrono::milliseconds period) {
    std::error_code error;
    const int signal = requests.WaitFor(period, error);
    return error || signal != 0;
}

// Says what went wrong with the metrics file, if anything; true when something did.
bool Tell(const std::optional<std::string>& problem) {
    if (problem) std::fprintf(stderr, "%s: %s\n", Program, problem->c_str());
    return problem.has_value();
}

// The path is checked first, so that one that cannot be written is told at once and not after the
// seconds that settling may take.
int RunMetricsOnce(const Options& options) {
    std::optional<MetricsFile> file;
    if (options.metricsFile) {
        file.emplace(*options.metricsFile);
        if (Tell(file->Check())) return Failed;
    }
    ChannelTracker tracker;
    std::string refused;
    if (!LookUntilSettled(tracker, refused)) {
        // This run has written nothing yet, so a file at the path can only hold older figures,
        // which a refused board no longer backs.
        if (file) Tell(file->RemoveStale());
        return Refused(refused);
    }
    const auto text = MetricsText(tracker, Clock::now(), options.perChannel);
    if (!file) return Print(text) ? Ok : Failed;
    return Tell(file->Write(text)) ? Failed : Ok;
}

// Looks every LookPeriod and writes only on some of the looks. Each way out after the first look
// takes the written file away, whether the board is refused, a write fails or a stop is requested.
int RunMetricsFile(const Options& options) {
    MetricsFile file(*options.metricsFile);
    if (Tell(file.Check())) return Failed;
    auto requests = HoldStopRequests();
    ChannelTracker tracker;
    // Empty until all channels have settled once. From then on it is the time the next write is
    // due, and channels that become unsettled later no longer hold a write back.
    std::optional<Clock::time_point> nextWrite;
    for (;;) {
        auto look = LookAtBoard(Board);
        const auto now = Clock::now();
        if (Refuses(look.Presence)) {
            Tell(file.RemoveWritten());
            return Refused(look.Error);
        }
        tracker.Observe(std::move(look), now);
        // The first file waits until every channel is settled, so that it never counts a
        // stuck channel as posting.
        if (!nextWrite && tracker.Settled(now)) nextWrite = now;
        // A write waits for the first look at or after its due time. With --every 0.7, looks at 0,
        // 0.5, 1.0 and 1.5 s write at 0, at 1.0 (due 0.7) and at 1.5 (due 1.4): counting from the
        // due time keeps the average rate. When that time has already passed, `now` replaces it,
        // so missed writes are not made up in a burst.
        if (nextWrite && now >= *nextWrite) {
            if (Tell(file.Write(MetricsText(tracker, now, options.perChannel)))) {
                Tell(file.RemoveWritten());
                return Failed;
            }
            *nextWrite = std::max(*nextWrite + *options.every, now);
        }
        if (StopRequestedWithin(requests, LookPeriod)) {
            Tell(file.RemoveWritten());
            return Ok;
        }
    }
}

// How long a line waits for a reader that does not take it before it is dropped; once one
// was, the next go only if they can go at once, so a reader that stopped reading costs lines,
// never the watch.
constexpr auto LineWait = 200ms;

// Serves --watch when the output is no terminal, or is one that cannot be drawn on. A missing
// board does not end it.
int RunSummaryLines() {
    auto requests = HoldStopRequests();
    ChannelTracker tracker;
    bool stalled = false;
    auto nextLook = Clock::now();
    for (;;) {
        auto look = LookAtBoard(Board);
        const auto now = Clock::now();
        // A board of the wrong size is told in the line, and watched until it has its size back.
        if (look.Presence == BoardPresence::Refused) return Refused(look.Error);
        tracker.Observe(std::move(look), now);
        const std::string line = SummaryLine(tracker, now);
        // A stop request ends the program at once while a line waits for its reader.
        const auto error =
            platform::WriteWithin(platform::StandardOutput, line.data(), line.size(),
                                  stalled ? 0ms : LineWait, platform::WhileWriting::StopAtOnce);
        // Only a timeout is forgiven: that line is lost and the next one gets no wait. As soon as
        // a line goes through, the full LineWait applies again.
        stalled = static_cast<bool>(error);
        if (stalled && error != std::errc::timed_out) {
            std::fprintf(stderr, "%s: cannot write the output: %s\n", Program,
                         error.message().c_str());
            return Failed;
        }
        // Counted from the last due time, so that the time spent looking and writing does not add
        // up: due at 10.0 s and done at 10.2, the next look is at 11.0, after 800 ms. Done only at
        // 11.7, it follows at once, and the missed second is skipped.
        nextLook = std::max(nextLook + 1s, Clock::now());
        // Rounded up, since rounding down could wake the loop just before the look is due.
        if (StopRequestedWithin(
                requests, std::chrono::ceil<std::chrono::milliseconds>(nextLook - Clock::now())))
            return Ok;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    // Set before any mode runs, since they all read it.
    Board = BoardNameInUse(options.board);
    switch (options.mode) {
        case Mode::Lines:
        case Mode::Json:
            return RunOnce(options.mode);
        case Mode::Metrics:
            // ParseOptions has made sure that `every` comes with a file.
            return options.every ? RunMetricsFile(options) : RunMetricsOnce(options);
        case Mode::Watch:
            if (platform::IsTerminal(platform::StandardOutput)) {
                // No status means that curses could not start on this terminal; the watch then
                // goes on as lines.
                if (const auto status = WatchOnTerminal(Board)) return *status;
                // TERM may be unset, and a null pointer must not reach %s.
                std::fprintf(stderr, "%s: cannot draw on this terminal (TERM=%s); printing lines\n",
                             Program, std::getenv("TERM") ? std::getenv("TERM") : "");
            }
            return RunSummaryLines();
    }
    return Ok;
}
