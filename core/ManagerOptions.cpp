#include "core/ManagerOptions.h"

#include <charconv>

#include "core/ChannelTable.h"
#include "core/Wording.h"

const std::vector<ManagerOption>& ManagerOptionTable() {
    static const std::vector<ManagerOption> options{
        {"restart", nullptr,
         "Restart workers that end by themselves, with a back-off of 1 s doubling to 60 s; "
         "give a channel up after 5 ends in 60 s."},
        {"watchdog", "SECONDS",
         "With --restart, kill and restart a worker whose text has stood still for SECONDS "
         "(3 to 86400): hung or stopped."},
        {"control", "PATH",
         "Answer corvanectl on the socket PATH (also CORVANE_CONTROL); by default "
         "$RUNTIME_DIRECTORY/control under systemd, else $XDG_RUNTIME_DIR/corvane/control, else "
         "/tmp/corvane-UID/control (control-NAME there for a board NAME of its own)."},
        {"board", "NAME",
         "Run the bank on the board NAME, /dev/shm/NAME (also CORVANE_BOARD; by default "
         "ChannelMessage); its workers are given the same name."},
    };
    return options;
}

std::optional<std::string> TakeManagerOption(ManagerOptions& options, std::string_view name,
                                             std::string_view value) {
    if (name == "restart") {
        options.Restart = true;
    } else if (name == "watchdog") {
        long long seconds = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
            seconds < ShortestWatchdog.count() || seconds > LongestWatchdog.count())
            return "invalid number of seconds '" + std::string(value) + "' for --watchdog: " +
                   wording::WatchdogRange();
        options.Watchdog = std::chrono::seconds(seconds);
    } else if (name == "control") {
        if (value.empty()) return "--control needs a path";
        options.Control = std::string(value);
    } else if (name == "board") {
        if (value.empty()) return "--board needs a board's name";
        options.Board = std::string(value);
    } else {
        return "unknown option '--" + std::string(name) + "'";
    }
    return std::nullopt;
}

std::vector<std::string> ManagerArguments(const ManagerOptions& options) {
    std::vector<std::string> arguments;
    if (options.Restart) arguments.push_back("--restart");
    if (options.Watchdog) arguments.push_back("--watchdog=" + std::to_string(options.Watchdog->count()));
    if (options.Control) arguments.push_back("--control=" + *options.Control);
    if (options.Board) arguments.push_back("--board=" + *options.Board);
    return arguments;
}
