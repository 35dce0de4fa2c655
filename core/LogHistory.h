// The manager's log as the control socket serves it: every line passes on to the front-end's
// own log (the window's memo, standard output), and the latest ones are kept with the time they
// were written, for `corvanectl log` and those who follow it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/ChannelTable.h"
#include "core/Signal.h"

class LogHistory : public WorkerLog {
public:
    static constexpr std::size_t Kept = 1000;

    struct Line {
        std::uint64_t Number;  // counts from 1 over the manager's life
        std::chrono::system_clock::time_point At;
        std::string Text;
    };

    explicit LogHistory(WorkerLog& next) : Next(next) {}

    // Clearing empties the front-end's view; what was logged stays in the history.
    void Clear() override { Next.Clear(); }
    void Append(const std::string& line) override;

    // The last `count` lines kept, oldest first.
    std::vector<Line> Last(std::size_t count) const;
    // Lines after `number`, oldest first (those already dropped are gone).
    std::vector<Line> After(std::uint64_t number) const;
    std::uint64_t LastNumber() const { return Written; }
    // The history of an earlier program of this manager, which this one goes on from; lines
    // logged before it come after it.
    void Restore(std::vector<Line> lines, std::uint64_t written);
    // After every line, for whoever follows the log.
    Signal<> Appended;

private:
    WorkerLog& Next;
    std::deque<Line> Lines;
    std::uint64_t Written = 0;
};
