#include "core/PollLoop.h"

#include <algorithm>

#include "platform/poll.h"

std::error_code PollLoop::RunOnce(std::optional<CoreClock::time_point> limit) {
    std::vector<platform::PollEntry> entries;
    // Which run each entry belongs to, its watch there, and the run's list it came from.
    struct Owner {
        Driven* Run;
        Watch Watched;
        std::uint64_t Generation;
    };
    std::vector<Owner> owners;
    auto deadline = limit;
    for (Driven* run : Runs) {
        const std::uint64_t generation = run->WatchGeneration();
        for (const Watch& watch : run->Watches()) {
            entries.push_back({watch.Fd, watch.ForWriting});
            owners.push_back({run, watch, generation});
        }
        if (const auto due = run->Deadline()) deadline = deadline ? std::min(*deadline, *due) : due;
    }
    // The poller waits by the machine's clock; the time left is the loop clock's.
    std::optional<CoreClock::time_point> until;
    if (deadline) until = CoreClock::now() + (*deadline - Clock());
    if (auto error = platform::Poll(entries, until)) return error;
    const auto now = Clock();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].Ready) continue;
        // An earlier callback of this turn may have dropped the watch, and its descriptor's
        // number may stand for another now: only what is still watched is called.
        const Owner& owner = owners[i];
        if (owner.Run->WatchGeneration() != owner.Generation) {
            const auto watches = owner.Run->Watches();
            if (std::find(watches.begin(), watches.end(), owner.Watched) == watches.end()) continue;
        }
        owner.Run->OnReady(owner.Watched.Token, now);
    }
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
