// corvanectl's rolling restart: `restart CHANNELS --rolling` asks the manager for one and follows
// it to its end, with its progress on one line of a terminal; `restart --abort` ends one.
#pragma once

#include <string>

#include "cli/ManagerConnection.h"

namespace ctl {

// Exit status Ok once every channel was renewed; a Failure naming the channels when it halted,
// or saying how it ended otherwise. A stop request (Ctrl-C) ends only the following: the
// rollout goes on in the manager, and the message says how to end it.
int RunRollingRestart(Manager& manager, const std::string& channels, int mostDown, int readyWithin,
                      bool asJson);
int RunAbortRollout(Manager& manager);

}  // namespace ctl
