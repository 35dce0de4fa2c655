#include "core/ManagerOptions.h"

#include <charconv>
#include <cstdio>

#include "core/ChannelTable.h"
#include "core/Wording.h"

namespace {

// What the output options take.
constexpr std::size_t FewestOutputBytes = 4 * 1024;
constexpr std::size_t MostOutputBytes = std::size_t{1} << 30;
constexpr int MostOutputKept = 100;

// A number of seconds, whole or not, from 0 to a day, as milliseconds; nothing for anything else.
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text) {
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !(seconds >= 0 && seconds <= 86400))
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

std::string SecondsWords(std::chrono::milliseconds span) {
    const auto whole = span.count() / 1000, rest = span.count() % 1000;
    if (rest == 0) return std::to_string(whole) + " s";
    char text[32];
    // The fraction is padded to three digits: 1050 ms is "1.050 s", where an unpadded 50 would
    // read as half a second.
    std::snprintf(text, sizeof text, "%lld.%03lld s", static_cast<long long>(whole),
                  static_cast<long long>(rest));
    return text;
}

// How a span goes back on a command line: whole seconds, or with their fraction.
std::string SecondsArgument(std::chrono::milliseconds span) {
    std::string words = SecondsWords(span);
    // Drops the " s" that both forms end in, leaving "1.050" or "2", which Seconds reads back to
    // the same span.
    return words.substr(0, words.size() - 2);
}

// A size in bytes: a whole number, or with K, M or G for KiB, MiB or GiB; nothing for anything
// else, or for one below FewestOutputBytes or above MostOutputBytes.
std::optional<std::size_t> Bytes(std::string_view text) {
    std::size_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K':
                unit = 1024;
                break;
            case 'M':
                unit = 1024 * 1024;
                break;
            case 'G':
                unit = 1024 * 1024 * 1024;
                break;
            default:
                break;
        }
        if (unit != 1) text.remove_suffix(1);
    }
    std::size_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        count > MostOutputBytes / unit || count * unit < FewestOutputBytes)
        return std::nullopt;
    return count * unit;
}

std::string BytesArgument(std::size_t bytes) {
    if (bytes % (1024 * 1024 * 1024) == 0)
        return std::to_string(bytes / (1024 * 1024 * 1024)) + "G";
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + "M";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + "K";
    return std::to_string(bytes);
}

}  // namespace

const std::vector<ManagerOption>& ManagerOptionTable() {
    // The defaults and ranges as the core has them, so that --help cannot drift from them.
    const RestartPolicy policy;
    const OutputFiles files;
    const auto seconds = [](std::chrono::milliseconds span) { return SecondsArgument(span); };
    static const std::vector<ManagerOption> options{
        {"restart", nullptr,
         "Restart workers that end by themselves: at once after a good run, with a back-off "
         "after a quick end (" +
             SecondsWords(policy.FirstBackoff) + ", doubling to " +
             SecondsWords(policy.LongestBackoff) + "); give a channel up after " +
             std::to_string(policy.GiveUpEnds) + " quick ends in " +
             SecondsWords(policy.GiveUpWindow) + "."},
        {"watchdog", "SECONDS",
         "With --restart, kill and restart a worker whose text has stood still for SECONDS (" +
             std::to_string(ShortestWatchdog.count()) + " to " +
             std::to_string(LongestWatchdog.count()) + "): hung or stopped."},
        {"control", "PATH",
         "Answer corvanectl on the socket PATH (also CORVANE_CONTROL); by default "
         "$RUNTIME_DIRECTORY/control under systemd, else $XDG_RUNTIME_DIR/corvane/control, else "
         "/tmp/corvane-UID/control (control-NAME there for a board NAME of its own)."},
        {"board", "NAME",
         "Run the bank on the board NAME, /dev/shm/NAME (also CORVANE_BOARD; by default "
         "ChannelMessage); its workers are given the same name."},
        {"good-run", "SECONDS",
         "With --restart, a worker that ran this long (" + seconds(policy.GoodRun) +
             " by default) did its work: when it ends it is started again at once, and the "
             "quick ends before it count no more."},
        {"restart-delay", "SECONDS",
         "With --restart, how long a worker that ended quickly (before a good run) waits to "
         "start again the first time (" +
             seconds(policy.FirstBackoff) +
             " by default); it doubles with each further quick end."},
        {"restart-delay-max", "SECONDS",
         "The longest wait after a quick end (" + seconds(policy.LongestBackoff) + " by default)."},
        {"give-up", "N",
         "Give a channel up after N quick ends (" + std::to_string(policy.GiveUpEnds) +
             " by default) within --give-up-window."},
        {"give-up-window", "SECONDS",
         "The time within which --give-up quick ends give a channel up (" +
             seconds(policy.GiveUpWindow) + " by default)."},
        {"output-dir", "DIR",
         "Write each channel's output to DIR/channel-037.log as well as keeping its last lines "
         "in memory (off by default)."},
        {"output-max-bytes", "BYTES",
         "With --output-dir, replace a channel's file by a new one once it has BYTES (" +
             BytesArgument(files.MostBytes) + " by default; K, M and G count KiB, MiB and GiB; " +
             BytesArgument(FewestOutputBytes) + " to " + BytesArgument(MostOutputBytes) + ")."},
        {"output-keep", "N",
         "With --output-dir, keep N files replaced as channel-037.log.1 to .N (" +
             std::to_string(files.Kept) + " by default; 0 to " + std::to_string(MostOutputKept) +
             ")."},
    };
    return options;
}

std::optional<std::string> TakeManagerOption(ManagerOptions& options, std::string_view name,
                                             std::string_view value) {
    if (name == "restart") {
        options.Restart = true;
    } else if (name == "watchdog") {
        long long seconds = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
            seconds < ShortestWatchdog.count() || seconds > LongestWatchdog.count())
            return "invalid number of seconds '" + std::string(value) +
                   "' for --watchdog: " + wording::WatchdogRange();
        options.Watchdog = std::chrono::seconds(seconds);
    } else if (name == "control") {
        if (value.empty()) return "--control needs a path";
        options.Control = std::string(value);
    } else if (name == "board") {
        if (value.empty()) return "--board needs a board's name";
        options.Board = std::string(value);
    } else if (name == "good-run" || name == "restart-delay" || name == "restart-delay-max" ||
               name == "give-up-window") {
        const auto span = ParseSeconds(value);
        if (!span || (name == "good-run" && span->count() == 0))
            return "invalid number of seconds '" + std::string(value) + "' for --" +
                   std::string(name) + ": " +
                   (name == "good-run" ? "more than 0" : "0 or more, up to a day");
        auto& policy = options.Policy;
        (name == "good-run"            ? policy.GoodRun
         : name == "restart-delay"     ? policy.FirstBackoff
         : name == "restart-delay-max" ? policy.LongestBackoff
                                       : policy.GiveUpWindow) = *span;
    } else if (name == "give-up") {
        int ends = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ends);
        if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
            ends < 1 || ends > 1000)
            return "invalid number of ends '" + std::string(value) + "' for --give-up: 1 to 1000";
        options.Policy.GiveUpEnds = ends;
    } else if (name == "output-dir") {
        if (value.empty()) return "--output-dir needs a folder";
        options.Output.Folder = std::string(value);
    } else if (name == "output-max-bytes") {
        const auto bytes = Bytes(value);
        if (!bytes)
            return "invalid size '" + std::string(value) +
                   "' for --output-max-bytes: bytes, or with K, M or G, from " +
                   BytesArgument(FewestOutputBytes) + " to " + BytesArgument(MostOutputBytes);
        options.Output.MostBytes = *bytes;
    } else if (name == "output-keep") {
        int kept = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), kept);
        if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
            kept < 0 || kept > MostOutputKept)
            return "invalid number of files '" + std::string(value) + "' for --output-keep: 0 to " +
                   std::to_string(MostOutputKept);
        options.Output.Kept = kept;
    } else {
        return "unknown option '--" + std::string(name) + "'";
    }
    return std::nullopt;
}

std::optional<std::string> CheckManagerOptions(const ManagerOptions& options) {
    // Equal values pass. They are compared only now because either may come first or alone: a
    // first delay of 90 s clashes with a longest wait left at 60 s.
    if (options.Policy.LongestBackoff < options.Policy.FirstBackoff)
        return "--restart-delay-max (" + SecondsWords(options.Policy.LongestBackoff) +
               ") is below --restart-delay (" + SecondsWords(options.Policy.FirstBackoff) + ")";
    const OutputFiles defaults;
    if (options.Output.Folder.empty() &&
        (options.Output.MostBytes != defaults.MostBytes || options.Output.Kept != defaults.Kept))
        return "--output-max-bytes and --output-keep go with --output-dir";
    return std::nullopt;
}

std::vector<std::string> ManagerArguments(const ManagerOptions& options) {
    std::vector<std::string> arguments;
    if (options.Restart) arguments.push_back("--restart");
    if (options.Watchdog)
        arguments.push_back("--watchdog=" + std::to_string(options.Watchdog->count()));
    // Name and value share one argument, so a value with spaces or a leading dash is not taken for
    // another option.
    if (options.Control) arguments.push_back("--control=" + *options.Control);
    if (options.Board) arguments.push_back("--board=" + *options.Board);
    // From here on only values that differ from the defaults are written; the reader fills in the
    // rest from the same structs. A new option needs a line here too, or it would be lost on the
    // way.
    const RestartPolicy defaults;
    const RestartPolicy& policy = options.Policy;
    if (policy.GoodRun != defaults.GoodRun)
        arguments.push_back("--good-run=" + SecondsArgument(policy.GoodRun));
    if (policy.FirstBackoff != defaults.FirstBackoff)
        arguments.push_back("--restart-delay=" + SecondsArgument(policy.FirstBackoff));
    if (policy.LongestBackoff != defaults.LongestBackoff)
        arguments.push_back("--restart-delay-max=" + SecondsArgument(policy.LongestBackoff));
    if (policy.GiveUpEnds != defaults.GiveUpEnds)
        arguments.push_back("--give-up=" + std::to_string(policy.GiveUpEnds));
    if (policy.GiveUpWindow != defaults.GiveUpWindow)
        arguments.push_back("--give-up-window=" + SecondsArgument(policy.GiveUpWindow));
    const OutputFiles files;
    if (!options.Output.Folder.empty())
        arguments.push_back("--output-dir=" + options.Output.Folder);
    if (options.Output.MostBytes != files.MostBytes)
        arguments.push_back("--output-max-bytes=" + BytesArgument(options.Output.MostBytes));
    if (options.Output.Kept != files.Kept)
        arguments.push_back("--output-keep=" + std::to_string(options.Output.Kept));
    return arguments;
}
