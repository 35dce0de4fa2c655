// What corvane-board makes of the live board: one look at its slots, how each channel has been
// doing over the looks so far, and the forms it prints them in. Nothing here draws on a terminal.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board/ChannelPlan.h"
#include "board/SlotHistory.h"
#include "board/Unitsharedmem.h"

// One look at the board.
struct BoardLook {
    BoardPresence Presence = BoardPresence::Missing;
    std::string Error;                // why it was refused (Refused, WrongSize)
    std::string Notice;               // for WrongSize: what the manager says of a resized board
    platform::FileIdentity Identity;  // for Held: which object the board's name referred to
    std::array<std::string, ChannelCount> Texts;  // every slot's text; all empty unless Held
    // Slots that another process held for longer than the look could wait (a stopped writer):
    // their texts are unknown, and empty in Texts.
    std::array<bool, ChannelCount> Busy{};
};

// Reads every slot of the board `name` without making, emptying or keeping it, within
// AllSlotsWait in all however many slots are held.
BoardLook LookAtBoard(const std::string& name);

// What a user reads when there is no board to look at.
constexpr const char* NoBoardMessage = "no channel board: no worker is running";
// What a watch says once when the board it reads was removed and made anew, as the manager does.
constexpr const char* ReplacedMessage =
    "the channel board was replaced by another program; reading the new one";

// Whether a look ends a program that reads the board once. A board of the wrong size is refused
// as a worker refuses it; only a watch waits for it to get its size back.
constexpr bool Refuses(BoardPresence presence) {
    return presence == BoardPresence::Refused || presence == BoardPresence::WrongSize;
}

// The worker's cycle count at the end of `text`; nothing when the text ends in no digits or the
// number does not fit.
std::optional<long long> CycleCount(std::string_view text);

constexpr std::size_t KindIndex(std::int32_t channel) {
    return KindLetter(channel) == ArsKind ? 0 : 1;
}

enum class PostingState {
    Empty,      // no text
    Posting,    // its text changed within the last StuckAfter
    Stuck,      // its text has not changed for StuckAfter
    Unsettled,  // a text not yet watched for StuckAfter, and not seen to change
    Busy,       // its slot was held by another process at the last look: its text is unknown
};

struct KindCounts {
    int Posting = 0;
    int Stuck = 0;
    int Empty = 0;
    int Unsettled = 0;
    int Busy = 0;
};

// How each channel has been doing over the looks so far.
class ChannelTracker {
public:
    using Clock = SlotHistory::Clock;

    // A busy slot leaves what is known of its channel's text as it was.
    void Observe(BoardLook look, Clock::time_point now);
    PostingState State(std::int32_t channel, Clock::time_point now) const;
    // One entry per kind of Kinds.
    std::array<KindCounts, Kinds.size()> Counts(Clock::time_point now) const;
    // True once no channel is Unsettled any more.
    bool Settled(Clock::time_point now) const;
    const BoardLook& Last() const { return last_; }
    // True after the look that found the board to be another object than the one held at the
    // look before it that found one: removed and made anew meanwhile.
    bool Replaced() const { return replaced_; }

private:
    BoardLook last_;
    SlotHistory seen_;
    std::optional<platform::FileIdentity> held_;  // the board at the last look that found one
    bool replaced_ = false;
};

// "5:[CH 005]ARS Wait....7" for every channel, as the manager's "View State" lists them, each
// line ended by a newline; a busy slot is "5:(slot busy)", as there.
std::string PlainLines(const BoardLook& look);

// One JSON document: {"channels":[{"busy":false,"channel":5,"count":7,"kind":"ARS","text":"..."},
// ...]}; count is null for a text that ends in no number, text and count are null for a busy
// slot. Bytes that are not UTF-8 become U+FFFD.
std::string ChannelsJson(const BoardLook& look);

// The board in Prometheus' text exposition format. Unsettled channels count as posting; busy
// ones only as busy.
std::string MetricsText(const ChannelTracker& tracker, ChannelTracker::Clock::time_point now,
                        bool perChannel);

// One line of counts per kind and the stuck and busy channels, for --watch when the output is
// no terminal; after the look that found the board made anew, a line saying so before it.
std::string SummaryLine(const ChannelTracker& tracker, ChannelTracker::Clock::time_point now);
