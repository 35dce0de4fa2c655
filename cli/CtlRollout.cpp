#include "cli/CtlRollout.h"

#include <cstdio>
#include <optional>

#include "board/Printable.h"
#include "cli/CtlPrinting.h"
#include "control/Protocol.h"
#include "platform/terminal.h"

namespace ctl {

namespace {

// What is said of a rollout the manager goes on with after this program has stopped following.
const char* GoesOn =
    "the rolling restart goes on in the manager: corvanectl status shows it, and corvanectl "
    "restart --abort ends it";

}  // namespace

int RunRollingRestart(Manager& manager, const std::string& channels, int mostDown, int readyWithin,
                      bool asJson) {
    const json begun = manager.Ask(protocol::RollingRestart, {{"channels", channels},
                                                              {"max_down", mostDown},
                                                              {"ready_within", readyWithin},
                                                              {"follow", true}});
    if (Field(begun, "nothing") == true) {
        Print(asJson ? StatusJson(begun)
                     : "no channel to renew: " + Printable(channels) + " names none now\n");
        return Ok;
    }
    json rollout = Field(begun, "rollout");
    const bool drawn = !asJson && !OutputClosed && platform::IsTerminal(platform::StandardOutput);
    auto draw = [&] {
        if (drawn) Print("\r\033[K" + Printable(RolloutProgress(rollout)));
    };
    if (!asJson) PrintLines(begun);
    draw();
    StopRequests stop;
    manager.StopFd = stop.Fd();
    try {
        while (Text(Field(rollout, "state"), "") == "running") {
            const auto line = manager.NextLine(Clock::time_point::max());
            if (!line) continue;
            const json notice = manager.Parsed(*line);
            if (Field(notice, "method") != protocol::RollingRestart) continue;
            const json& told = Field(Field(notice, "params"), "rollout");
            if (!told.is_object()) continue;
            rollout = told;
            draw();
        }
    } catch (const StopRequested&) {
        if (drawn) Print("\n");
        Fail(Failed, std::string("stopped following; ") + GoesOn);
    }
    if (drawn) Print("\n");
    if (asJson) Print(StatusJson(json{{"rollout", rollout}}));
    const std::string state = Text(Field(rollout, "state"), "");
    if (state == "done") {
        if (!asJson) Print(RolloutLine(rollout));
        return Ok;
    }
    // How it ended, in the manager's words: a halt names the channels that were not ready.
    Fail(Failed, Printable(Text(Field(rollout, "outcome"), "the rolling restart ended")));
}

int RunAbortRollout(Manager& manager) {
    const json result = manager.Ask(protocol::AbortRollout);
    PrintLines(result);
    return Ok;
}

}  // namespace ctl
