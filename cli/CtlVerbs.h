// What corvanectl's verbs do, once their words and options are read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/ManagerConnection.h"

namespace ctl {

// The command line, as CLI11 read it.
struct Options {
    std::optional<std::string> control;
    std::optional<std::string> board;
    std::vector<std::string> channels;
    bool json = false;
    std::vector<std::string> switchOrChannels;
    bool rolling = false;
    std::optional<int> maxDown;
    std::optional<int> readyWithin;
    bool abort = false;
    std::string watchdog;
    int last = 10;
    bool follow = false;
    int channel = 0;
    std::optional<double> timeout;
    std::optional<std::string> metricsFile;
    std::optional<double> every;
};

// Runs `verb` against the manager that `dialer` reaches: its exit status, or a Failure.
int RunVerb(const std::string& verb, const Options& options, Dialer& dialer);

}  // namespace ctl
