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

using namespace std::chrono_literals;

// The rollout as the manager's status has it now, over a connection made anew: a manager that
// ran its program anew goes on with the rollout, and tells no earlier follower of it.
json RolloutNow(Manager& manager) {
    // A connection closed while asked is another exec, tried once more.
    for (int tries = 0;; ++tries) {
        if (!manager.Connected()) {
            std::string why;
            if (!manager.Connect(why, Clock::now() + ReplyWait))
                Fail(Failed, "the manager closed the connection, and " + why);
        }
        try {
            // One channel's row: only the rollout is wanted.
            return Field(manager.Ask(protocol::Status, {{"channels", "0"}}), "rollout");
        } catch (const Failure& failure) {
            manager.Disconnect();
            if (tries > 0 || failure.Status == Usage) throw;
        }
    }
}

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
    // Set once the manager closed the connection (it ran its program anew): then its status is
    // asked, a few times a second.
    bool asking = false;
    try {
        while (Text(Field(rollout, "state"), "") == "running") {
            if (asking) {
                if (stop.ComeWithin(200ms)) throw StopRequested{};
                const json told = RolloutNow(manager);
                if (!told.is_object()) Fail(Failed, "the rolling restart is gone from the manager");
                rollout = told;
                draw();
                continue;
            }
            const auto line = manager.NextLine(Clock::time_point::max(), true);
            if (!line) {
                manager.Disconnect();
                asking = true;
                continue;
            }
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
