/*
 * Gathers every run's descriptors and the earliest deadline, waits once, then calls back ready
 * descriptors before due timers. RunUntil repeats such turns until its condition holds, its time
 * is up or waiting fails.
 */
#include "core/PollLoop.h"

#include <algorithm>

#include "platform/poll.h"

std::error_code PollLoop::RunOnce(std::optional<CoreClock::time_point> limit) {
    std::vector<platform::PollEntry> entries;
    // Which run each entry belongs to, and its token there.
    std::vector<std::pair<Driven*, std::uint64_t>> owners;
    auto deadline = limit;
    for (Driven* run : Runs) {
        for (const Watch& watch : run->Watches()) {
            entries.push_back({watch.Fd, watch.ForWriting});
            owners.emplace_back(run, watch.Token);
        }
        if (const auto due = run->Deadline()) deadline = deadline ? std::min(*deadline, *due) : due;
    }
    // The poller waits by the machine's clock; the time left is the loop clock's.
    std::optional<CoreClock::time_point> until;
    // With 5 s left on Clock, the wait ends 5 s from the machine's now, even where Clock is
    // replaced.
    if (deadline) until = CoreClock::now() + (*deadline - Clock());
    if (auto error = platform::Poll(entries, until)) return error;
    const auto now = Clock();
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].Ready) owners[i].first->OnReady(owners[i].second, now);
    // Deadlines are asked for again, since OnReady may have moved them.
    for (Driven* run : Runs)
        if (const auto due = run->Deadline(); due && *due <= now) run->OnTimer(now);
    return {};
}

bool PollLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = Clock() + bound;
    while (!done()) {
        if (Clock() >= until) return false;
        // A failed wait ends the loop, and the condition has the last word.
        if (RunOnce(until)) return done();
    }
    return true;
}
