// The channel board as the manager sees it: the segment it holds for as long as it runs, and
// what each slot held at the last look, with the time that text first appeared.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "board/ChannelPlan.h"
#include "board/SlotHistory.h"
#include "board/Unitsharedmem.h"
#include "core/Clock.h"

class BoardObserver {
public:
    // Makes or opens the board `name`, as the worker does.
    explicit BoardObserver(const std::string& name);

    bool IsOpen() const { return Board.IsOpen(); }
    // Why the board cannot be used; empty when it can.
    const std::string& Error() const { return Board.Error(); }

    // Opens the board its name refers to, should another program have removed or replaced the
    // one held, and looks whether its size was changed. Cheap enough for once a second.
    void Check();
    // Every slot as it is now, read within the board's bound for a whole read.
    std::vector<SlotRead> ReadAll();
    void Clear() { Board.ClearSlots(); }
    // The bank on the board: see SharedMem.
    bool ClaimBank() { return Board.ClaimBank(); }
    void UnclaimBank() { Board.UnclaimBank(); }
    std::string OtherBank() const { return Board.OtherBank(); }
    const std::string& Name() const { return BoardName; }

    // Something the operator should hear of, once: the board replaced, resized, or unwritable.
    std::string TakeNotice() { return Board.TakeNotice(); }

    // Slot `channel` as it is now, apart from the looks: a writer holding it is waited for
    // briefly, and one that holds it longer leaves it busy.
    SlotRead ReadOne(std::int32_t channel);
    // Empties slot `channel`; false when it could not be written.
    bool ClearSlot(std::int32_t channel) { return Board.WriteSlot(channel, std::string()); }
    // Reads every slot, and notes which texts changed since the last look.
    void Observe(CoreClock::time_point now);
    CoreClock::time_point LastLook() const { return Looked; }
    const std::string& Text(std::int32_t channel) const;
    bool Busy(std::int32_t channel) const;
    // When the channel's text was first seen as it is; zero before any look.
    CoreClock::time_point ChangedAt(std::int32_t channel) const;

    // What the looks so far found, for the program that takes the manager over, and back.
    const SlotHistory::Slot& Seen(std::int32_t channel) const { return Texts[channel]; }
    void Restore(std::int32_t channel, const SlotHistory::Slot& seen,
                 CoreClock::time_point looked) {
        Texts.Restore(channel, seen);
        Looked = looked;
    }

private:
    std::string BoardName;
    SharedMem Board;
    SlotHistory Texts;
    CoreClock::time_point Looked{};
};
