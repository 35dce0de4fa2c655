/*
 * Looks at the board for the manager: Observe copies every slot into the history under one time,
 * and Text, Busy and ChangedAt answer from that history without reading the board again. ReadOne
 * goes to the board itself and leaves the history as it was.
 */
#include "core/BoardObserver.h"

BoardObserver::BoardObserver(const std::string& name) : BoardName(name), Board(name, BoardSlots) {}

void BoardObserver::Check() {
    Board.ReopenIfReplaced();
    Board.HasItsSize();
}

std::vector<SlotRead> BoardObserver::ReadAll() {
    Board.ReopenIfReplaced();
    return Board.ReadAllSlots();
}

SlotRead BoardObserver::ReadOne(std::int32_t channel) {
    // A write takes microseconds; a writer that holds the slot longer is stopped.
    return Board.ReadSlotWithin(channel, std::chrono::milliseconds(2));
}

void BoardObserver::Observe(CoreClock::time_point now) {
    const auto slots = ReadAll();
    // Bounded by both counts: should a read return fewer slots, the channels beyond it keep what
    // the look before found.
    for (std::int32_t i = 0; i < ChannelCount && static_cast<std::size_t>(i) < slots.size(); ++i) {
        const SlotRead& slot = slots[static_cast<std::size_t>(i)];
        Texts.Observe(i, slot.Busy, slot.Text, now);
    }
    Looked = now;
}

const std::string& BoardObserver::Text(std::int32_t channel) const { return Texts[channel].Text; }

bool BoardObserver::Busy(std::int32_t channel) const { return Texts[channel].Busy; }

CoreClock::time_point BoardObserver::ChangedAt(std::int32_t channel) const {
    return Texts[channel].Since;
}
