// What each slot of the board held over the looks so far: its text, since when, and whether that
// text took the place of another one seen here. The manager and corvane-board follow the board
// through it alike, so that "posting", "stuck" and a text's age mean the same in both.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/Unitsharedmem.h"

class SlotHistory {
public:
    using Clock = std::chrono::steady_clock;

    struct Slot {
        bool Known = false;         // whether it was ever read
        std::string Text;           // what it held when last read
        Clock::time_point Since{};  // when that text was first seen; zero before any read
        bool Changed = false;       // whether that text took the place of another one seen here
        bool Busy = false;          // held by another process at the last look: its text is unknown
    };

    // One look at slot `slot`: its `text`, or `busy` when another process held it, which leaves
    // what is known of it as it was.
    void Observe(std::int32_t slot, bool busy, std::string_view text, Clock::time_point now);
    const Slot& operator[](std::int32_t slot) const {
        return Slots[static_cast<std::size_t>(slot)];
    }
    // What was known of slot `slot` before: a manager's program taking over from the last.
    void Restore(std::int32_t slot, Slot known) { Slots[static_cast<std::size_t>(slot)] = known; }

private:
    std::array<Slot, BoardSlots> Slots{};
};
