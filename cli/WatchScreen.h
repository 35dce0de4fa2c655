// corvane-board --watch on a terminal: a grid of the channels, redrawn once a second.
#pragma once

#include <optional>
#include <string>

// Draws the board `board` until q, Ctrl-C or a stop request, and leaves the terminal as it found
// it. The exit status, or nothing when the terminal cannot be drawn on (an unknown TERM, say).
std::optional<int> WatchOnTerminal(const std::string& board);
