#include "core/PollLoop.h"

#include <algorithm>

#include "platform/poll.h"

std::error_code PollLoop::HoldStopSignals() {
    if (auto error = Signals.Hold(platform::StopSignals::Requests::Stop)) return error;
    if (auto error = Signals.Open()) return error;
    SignalsHeld = true;
    return {};
}

std::error_code PollLoop::RunOnce(std::optional<CoreClock::time_point> limit, int& stopSignal) {
    stopSignal = 0;
    std::vector<platform::PollEntry> entries;
    // Which run each entry belongs to, and its token there.
    std::vector<std::pair<Driven*, std::uint64_t>> owners;
    if (SignalsHeld) {
        entries.push_back({Signals.Fd()});
        owners.emplace_back(nullptr, 0);
    }
    auto deadline = limit;
    for (Driven* run : Runs) {
        for (const Watch& watch : run->Watches()) {
            entries.push_back({watch.Fd, watch.ForWriting});
            owners.emplace_back(run, watch.Token);
        }
        if (const auto due = run->Deadline()) deadline = deadline ? std::min(*deadline, *due) : due;
    }
    if (auto error = platform::Poll(entries, deadline)) return error;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].Ready) continue;
        if (owners[i].first == nullptr) {
            if (auto error = Signals.Take(stopSignal)) return error;
            if (stopSignal != 0) return {};
            continue;
        }
        owners[i].first->OnReady(owners[i].second);
    }
    const auto now = CoreClock::now();
    for (Driven* run : Runs)
        if (const auto due = run->Deadline(); due && *due <= now) run->OnTimer(now);
    return {};
}

bool PollLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = CoreClock::now() + bound;
    while (!done()) {
        if (CoreClock::now() >= until) return false;
        int stop = 0;
        if (RunOnce(until, stop) || stop != 0) return done();
    }
    return true;
}
