// The windowless manager's log: standard output, a line at a time with the local time in front.
#pragma once

#include <string>

#include "core/ChannelTable.h"

class StampedLog : public WorkerLog {
public:
    // The operator's memo is cleared before a list; a log that goes on has nothing to clear.
    void Clear() override {}
    // Writes the line, unless its reader does not take it in time: see the source.
    void Append(const std::string& line) override;
    const std::string& Last() const { return LastLine; }

private:
    std::string LastLine;
    bool Stalled = false;
};
