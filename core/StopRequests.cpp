/*
 * Turns held termination signals into loop events: the constructor holds and opens them, Watches
 * offers their descriptor, and OnReady takes one signal a turn and hands it to the callback.
 */
#include "core/StopRequests.h"

#include "platform/signals.h"

StopRequests::StopRequests(std::function<void(int signal)> requested)
    : Requested(std::move(requested)), Signals(std::make_unique<platform::StopSignals>()) {
    std::error_code error = Signals->Hold(platform::StopSignals::Requests::Stop);
    if (!error) error = Signals->Open();
    if (error) Why = "cannot take termination signals: " + error.message();
}

// Defaulted here, where StopSignals is a complete type, as its unique_ptr needs to delete it.
StopRequests::~StopRequests() = default;

std::vector<Watch> StopRequests::Watches() const {
    if (Signals->Fd() < 0) return {};
    return {{Signals->Fd(), 0}};
}

void StopRequests::OnReady(std::uint64_t, CoreClock::time_point) {
    std::error_code error;
    // Another request still waiting keeps the descriptor readable, and comes next turn.
    const int signal = Signals->Take(error);
    if (error || signal == 0) return;
    if (Requested) Requested(signal);
}
