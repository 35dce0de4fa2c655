// What a manager is told on its command line, the windowless one and the window's alike: one
// set of options, written once, so that the two programs cannot drift apart. Each reads them
// with its own parser (corvaned with CLI11, Corvane with Qt's, beside Qt's own options) from the
// one table here, and Corvane --no-window hands them on to corvaned as they were taken.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ChannelOutput.h"
#include "core/ChannelTable.h"

struct ManagerOptions {
    bool Restart = false;
    std::optional<std::chrono::seconds> Watchdog;
    std::optional<std::string> Control;
    std::optional<std::string> Board;
    RestartPolicy Policy;
    // Each channel's output written to a file too; none by default.
    OutputFiles Output;
};

struct ManagerOption {
    const char* Name;       // "watchdog" for --watchdog
    const char* ValueName;  // "SECONDS"; null for a flag
    std::string Help;
};
// In the order --help lists them.
const std::vector<ManagerOption>& ManagerOptionTable();

// Takes option `name` with `value` (empty for a flag) into `options`; why not, in words, when
// the value is not one the option takes.
std::optional<std::string> TakeManagerOption(ManagerOptions& options, std::string_view name,
                                             std::string_view value);
// Why the options taken do not go together (the longest back-off below the first, say); nothing
// when they do. Checked once all are taken.
std::optional<std::string> CheckManagerOptions(const ManagerOptions& options);

// The options as a command line that gives the same options again (for corvaned).
std::vector<std::string> ManagerArguments(const ManagerOptions& options);
