/*
 * Hands each log line to the next log, then keeps a numbered, timed copy for readers who ask by
 * count or by number.
 */
#include "core/LogHistory.h"

#include <algorithm>

void LogHistory::Append(const std::string& line) {
    Next.Append(line);
    Lines.push_back({++Written, std::chrono::system_clock::now(), line});
    if (Lines.size() > Kept) Lines.pop_front();
    Appended.Emit();
}

std::vector<LogHistory::Line> LogHistory::Last(std::size_t count) const {
    // Held to what is kept: 5 asked of 3 lines makes first 0.
    const auto first = Lines.size() - std::min(count, Lines.size());
    return {Lines.begin() + static_cast<std::ptrdiff_t>(first), Lines.end()};
}

std::vector<LogHistory::Line> LogHistory::After(std::uint64_t number) const {
    std::vector<Line> after;
    for (const auto& line : Lines)
        if (line.Number > number) after.push_back(line);
    return after;
}
