// What an event loop needs from whatever it runs: the descriptors to watch, each with a token of
// its own, and the one time at which it must be called back. The window drives it with Qt's
// loop, the windowless manager with poll; neither knows what the descriptors are. The driver
// owns the time: it reads the clock and passes `now` with every call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/Clock.h"

struct Watch {
    int Fd;
    std::uint64_t Token;
    bool ForWriting = false;  // ready when it can be written to, not read from
    bool operator==(const Watch&) const = default;
};

class Driven {
public:
    // The descriptors to watch now. WatchGeneration() changes whenever this list does, so that a
    // driver need not compare lists.
    virtual std::vector<Watch> Watches() const = 0;
    virtual std::uint64_t WatchGeneration() const = 0;
    // When OnTimer must run next; nothing while no work is waiting for a time.
    virtual std::optional<CoreClock::time_point> Deadline() const = 0;
    // The descriptor watched with `token` is ready.
    virtual void OnReady(std::uint64_t token, CoreClock::time_point now) = 0;
    // Does whatever is due by `now`.
    virtual void OnTimer(CoreClock::time_point now) = 0;

protected:
    ~Driven() = default;
};
