// One command across several hosts: each host's corvanectl run as a child of this one (with one
// host, through ssh), side by side up to a bound, their lines given with the host's name and
// their exit statuses folded into the worst of them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/CtlFailure.h"

namespace ctl {

struct FleetPlan {
    std::vector<std::string> hosts;
    // This program's arguments for one host: the command line without its --host.
    std::vector<std::string> args;
    enum class Shown {
        Lines,        // each line as it comes, after "HOST: "
        StatusTable,  // one table with a HOST column, the hosts in the order given
        StatusJson,   // a JSON object per host, in the order given
    } shown = Shown::Lines;
    // How long a host may take before its run is ended; none: as long as it takes (a follow,
    // a wait without a timeout).
    std::optional<Clock::duration> bound;
    // The bound in words, for the failure of a host that ran past it: "5 s".
    std::string boundWords;
    unsigned parallel = 32;
};

// Runs the plan: the worst exit status of the hosts (1 over 2 over 3 over 0). A stop request
// (Ctrl-C) ends every host's run, and so every ssh, before it returns.
int RunOnHosts(const FleetPlan& plan);

// `argv` without its --host options, for a host's own run.
std::vector<std::string> WithoutHosts(int argc, char** argv);

}  // namespace ctl
