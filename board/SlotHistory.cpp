/*
 * Folds successive looks into one record per slot, restarting a text's age only when a look reads
 * a different text.
 */
#include "board/SlotHistory.h"

void SlotHistory::Observe(std::int32_t slot, bool busy, std::string_view text,
                          Clock::time_point now) {
    if (slot < 0 || slot >= BoardSlots) return;
    Slot& seen = Slots[static_cast<std::size_t>(slot)];
    seen.Busy = busy;
    if (busy) return;
    // A first text leaves Changed false, since it may have stood there long before this look.
    if (!seen.Known) {
        seen.Known = true;
        seen.Text.assign(text);
        seen.Since = now;
    } else if (text != seen.Text) {
        seen.Text.assign(text);
        seen.Since = now;
        seen.Changed = true;
    }
}
