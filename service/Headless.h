// The manager without a window: for servers, services and anything else with no display.
#pragma once

#include <string>

// Starts all workers with their output thrown away, writes the log's lines to standard output
// with a timestamp, restarts workers that end when `restart` is set, and on SIGTERM, SIGINT or
// SIGHUP ends every worker and empties the board. Workers start in `folder`. The exit code: 0
// after such a signal, 1 when the workers could not be started.
int RunWithoutWindow(bool restart, const std::string& folder);
