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
    std::vector<std::string> hosts;
    unsigned parallel = 32;
};

// Checks the verb's words as the manager will not: a channel list, the watchdog's seconds,
// restart's on or off. A mistake is bad usage (a Failure), whether or not a manager runs.
void CheckVerbWords(const std::string& verb, const Options& options);

// Whether the verb runs until it is stopped or its condition holds, with no bound of its own:
// log and tail that follow, metrics rewritten every so often, a wait without a timeout.
bool RunsOn(const std::string& verb, const Options& options);

// How long the manager's answer to `verb` may take: --timeout, else what the verb needs.
Clock::duration AnswerBound(const std::string& verb, const Options& options);

// Runs `verb` against the manager that `dialer` reaches: its exit status, or a Failure.
int RunVerb(const std::string& verb, const Options& options, Dialer& dialer);

}  // namespace ctl
