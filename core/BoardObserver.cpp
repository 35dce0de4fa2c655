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

void BoardObserver::Observe(CoreClock::time_point now) {
    auto slots = ReadAll();
    for (std::size_t i = 0; i < Texts.size() && i < slots.size(); ++i) {
        auto& seen = Texts[i];
        seen.Busy = slots[i].Busy;
        // A held slot tells nothing new: its text is whatever it was.
        if (slots[i].Busy) continue;
        if (slots[i].Text != seen.Text || seen.ChangedAt == CoreClock::time_point{}) {
            seen.Text = std::move(slots[i].Text);
            seen.ChangedAt = now;
        }
    }
    Looked = now;
}

const std::string& BoardObserver::Text(std::int32_t channel) const {
    return Texts[static_cast<std::size_t>(channel)].Text;
}

bool BoardObserver::Busy(std::int32_t channel) const {
    return Texts[static_cast<std::size_t>(channel)].Busy;
}

CoreClock::time_point BoardObserver::ChangedAt(std::int32_t channel) const {
    return Texts[static_cast<std::size_t>(channel)].ChangedAt;
}
