// Logs for driving the worker pool in tests.
#pragma once

#include <string>
#include <vector>

#include "core/WorkerPool.h"

namespace testing_support {

class MemoryLog : public WorkerLog {
public:
    void Clear() override { Lines.clear(); }
    void Append(const std::string& line) override { Lines.push_back(line); }
    std::vector<std::string> Lines;
};

// "0<suffix>" to "199<suffix>", as the pool logs a line per channel.
inline std::vector<std::string> Numbered(const std::string& suffix) {
    std::vector<std::string> lines;
    for (int i = 0; i < ChannelCount; ++i) lines.push_back(std::to_string(i) + suffix);
    return lines;
}

}  // namespace testing_support
