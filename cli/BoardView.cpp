/*
 * Takes one look at the channel board and turns looks into text, JSON, metrics or a summary line.
 * LookAtBoard attaches and copies the slots into a BoardLook, which PlainLines and ChannelsJson
 * render by itself. Telling a moving channel from a stuck one needs history:
 * ChannelTracker::Observe must be fed successive looks before State, Counts and Settled say
 * anything useful. MetricsText and SummaryLine combine the last look with that history, judged at
 * the `now` the caller passes.
 */
#include "cli/BoardView.h"

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "board/Printable.h"

// Attaches anew for each look and lets go of the board on return, so the result is a plain copy
// that outlives the attachment. Unless the board is Held there is nothing to read, and the look
// carries just the presence, the error, the notice and the identity.
BoardLook LookAtBoard(const std::string& name) {
    BoardLook look;
    auto attachment = SharedMem::Attach(name, ChannelCount);
    look.Presence = attachment.Presence;
    look.Error = std::move(attachment.Error);
    look.Notice = std::move(attachment.Notice);
    look.Identity = attachment.Identity;
    if (!attachment.Board) return look;
    auto slots = attachment.Board->ReadAllSlots();
    bool unread = false;
    for (std::size_t i = 0; i < slots.size() && i < look.Texts.size(); ++i) {
        look.Texts[i] = std::move(slots[i].Text);
        look.Busy[i] = slots[i].Busy;
        // A busy slot also has Read false, but that is an ordinary outcome; only a slot that
        // failed for another reason calls for the size check below. If the size turns out right,
        // the look is kept, with an empty text for each such slot.
        unread = unread || (!slots[i].Read && !slots[i].Busy);
    }
    // Resized between the attach and the reads: the texts read before it are no look at all.
    if (unread && !attachment.Board->HasItsSize()) {
        BoardLook resized;
        resized.Presence = BoardPresence::WrongSize;
        // The notice is still there to take: Failed records it when the size check fails, and a
        // later successful read clears Failure but not Pending.
        resized.Error = resized.Notice = attachment.Board->TakeNotice();
        return resized;
    }
    return look;
}

// The number formed by the digits at the very end of the text: "run 7 of 12" gives 12, "x-5" gives
// 5 since the sign is no digit, and "12 ok" gives nothing. A number too large for long long gives
// nothing as well, because from_chars then reports an error.
std::optional<long long> CycleCount(std::string_view text) {
    std::size_t start = text.size();
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    if (start == text.size()) return std::nullopt;
    long long count = 0;
    const auto [end, error] =
        std::from_chars(text.data() + start, text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return count;
}

// Keeps held_ through looks that find no held board, so a board that vanishes and comes back as
// another object still counts as replaced. replaced_ speaks of the latest look alone. The look is
// moved into last_ at the end, since the loop still reads it.
void ChannelTracker::Observe(BoardLook look, Clock::time_point now) {
    replaced_ = false;
    if (look.Presence == BoardPresence::Held) {
        replaced_ = held_ && *held_ != look.Identity;
        held_ = look.Identity;
    }
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        seen_.Observe(i, look.Busy[slot], look.Texts[slot], now);
    }
    last_ = std::move(look);
}

// The order of the tests decides. Busy comes first because the slot's present text is unknown, and
// Empty precedes the age test so that a blank channel never counts as stuck. A text exactly
// StuckAfter old is Stuck; a younger one is Posting if it was seen to change, else Unsettled.
PostingState ChannelTracker::State(std::int32_t channel, Clock::time_point now) const {
    const auto& seen = seen_[channel];
    if (seen.Busy) return PostingState::Busy;
    if (!seen.Known || seen.Text.empty()) return PostingState::Empty;
    if (now - seen.Since >= StuckAfter) return PostingState::Stuck;
    return seen.Changed ? PostingState::Posting : PostingState::Unsettled;
}

// Each channel raises exactly one counter of its kind, so a kind's five counters add up to its
// number of channels. The result is indexed in the order of Kinds, which the callers rely on for
// the names.
std::array<KindCounts, Kinds.size()> ChannelTracker::Counts(Clock::time_point now) const {
    std::array<KindCounts, Kinds.size()> counts{};
    for (std::int32_t channel = 0; channel < ChannelCount; ++channel) {
        auto& kind = counts[KindIndex(channel)];
        switch (State(channel, now)) {
            case PostingState::Empty:
                ++kind.Empty;
                break;
            case PostingState::Posting:
                ++kind.Posting;
                break;
            case PostingState::Stuck:
                ++kind.Stuck;
                break;
            case PostingState::Unsettled:
                ++kind.Unsettled;
                break;
            case PostingState::Busy:
                ++kind.Busy;
                break;
        }
    }
    return counts;
}

// Can turn true without a new look: an unsettled text becomes Stuck once `now` is StuckAfter past
// its Since.
bool ChannelTracker::Settled(Clock::time_point now) const {
    for (std::int32_t channel = 0; channel < ChannelCount; ++channel)
        if (State(channel, now) == PostingState::Unsettled) return false;
    return true;
}

std::string PlainLines(const BoardLook& look) {
    std::string lines;
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        lines += std::to_string(i) + ":" +
                 (look.Busy[slot] ? BusySlot : Printable(look.Texts[slot])) + "\n";
    }
    return lines;
}

std::string ChannelsJson(const BoardLook& look) {
    auto channels = nlohmann::json::array();
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        const auto& text = look.Texts[slot];
        const auto count = CycleCount(text);
        const bool busy = look.Busy[slot];
        // A held slot gives null for text and count, which keeps it apart from an empty slot,
        // whose text is "".
        channels.push_back(
            {{"channel", i},
             {"kind", KindName(KindLetter(i))},
             {"busy", busy},
             {"text", busy ? nlohmann::json(nullptr) : nlohmann::json(text)},
             {"count", count && !busy ? nlohmann::json(*count) : nlohmann::json(nullptr)}});
    }
    const nlohmann::json document = {{"channels", std::move(channels)}};
    // A slot holds whatever bytes its writer put there; one bad byte must not lose the rest.
    return EscapeC1(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
}

namespace {

// A label value in the exposition format; kind names and numbers need no escaping, but a
// label value must never break the line whatever it holds.
std::string Label(std::string_view value) {
    std::string escaped;
    for (char c : value) {
        if (c == '\\' || c == '"') escaped += '\\';
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

// Goes once before a metric's samples, with the same name as they use. The help text is written
// unescaped, so it must hold no newline or backslash.
void Family(std::string& out, const char* name, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " gauge\n";
}

}  // namespace

std::string MetricsText(const ChannelTracker& tracker, ChannelTracker::Clock::time_point now,
                        bool perChannel) {
    const auto& look = tracker.Last();
    const bool present = look.Presence == BoardPresence::Held;
    const auto counts = tracker.Counts(now);
    std::string out;
    Family(out, "corvane_board_present",
           "Whether the channel message board exists and a process holds it (1) or not (0).");
    out += std::string("corvane_board_present ") + (present ? "1" : "0") + "\n";
    Family(out, "corvane_channels_posting",
           "Channels whose board text changed within the last 3 seconds.");
    for (std::size_t k = 0; k < Kinds.size(); ++k)
        out += "corvane_channels_posting{kind=\"" + Label(KindName(Kinds[k])) + "\"} " +
               std::to_string(counts[k].Posting + counts[k].Unsettled) + "\n";
    Family(out, "corvane_channels_stuck",
           "Channels whose board text has not changed for 3 seconds or more.");
    for (std::size_t k = 0; k < Kinds.size(); ++k)
        out += "corvane_channels_stuck{kind=\"" + Label(KindName(Kinds[k])) + "\"} " +
               std::to_string(counts[k].Stuck) + "\n";
    Family(out, "corvane_channels_busy",
           "Channels whose board slot another process held for longer than a read may wait "
           "(a stopped writer, say); their text is unknown.");
    for (std::size_t k = 0; k < Kinds.size(); ++k)
        out += "corvane_channels_busy{kind=\"" + Label(KindName(Kinds[k])) + "\"} " +
               std::to_string(counts[k].Busy) + "\n";
    if (perChannel) {
        // Not "_count": that suffix belongs to histograms and summaries.
        Family(out, "corvane_channel_cycles",
               "The cycle count at the end of each channel's board text; absent without one "
               "and while its slot is held.");
        for (std::int32_t i = 0; i < ChannelCount; ++i) {
            // Needs no busy test: ReadSlotWithin leaves the text of a busy slot empty, so there is
            // no count and the channel is skipped.
            const auto count = CycleCount(look.Texts[static_cast<std::size_t>(i)]);
            if (!count) continue;
            out += "corvane_channel_cycles{channel=\"" + std::to_string(i) + "\",kind=\"" +
                   Label(KindName(KindLetter(i))) + "\"} " + std::to_string(*count) + "\n";
        }
    }
    return out;
}

std::string SummaryLine(const ChannelTracker& tracker, ChannelTracker::Clock::time_point now) {
    // Stays empty if localtime fails. The printed time is the wall clock; `now` serves only to
    // judge the ages of texts.
    char clock[16] = "";
    const std::time_t wall = std::time(nullptr);
    if (const std::tm* local = std::localtime(&wall))
        std::strftime(clock, sizeof clock, "%H:%M:%S", local);
    std::string line = clock;
    if (tracker.Replaced()) line = line + " " + ReplacedMessage + "\n" + clock;
    const auto& look = tracker.Last();
    // Must come before the test for Held, which would otherwise answer a resized board with
    // NoBoardMessage.
    if (look.Presence == BoardPresence::WrongSize) return line + " " + look.Notice + "\n";
    if (look.Presence != BoardPresence::Held) return line + " " + NoBoardMessage + "\n";
    const auto counts = tracker.Counts(now);
    for (std::size_t k = 0; k < Kinds.size(); ++k) {
        line += std::string(k == 0 ? " " : ", ") + std::string(KindName(Kinds[k])) + " posting " +
                std::to_string(counts[k].Posting + counts[k].Unsettled) + " stuck " +
                std::to_string(counts[k].Stuck) + " empty " + std::to_string(counts[k].Empty) +
                " held " + std::to_string(counts[k].Busy);
    }
    std::string stuck, held;
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        const auto state = tracker.State(i, now);
        // Each number brings its own leading space, so channels 3 and 17 end up as "; stuck: 3
        // 17".
        if (state == PostingState::Stuck) (stuck += ' ') += std::to_string(i);
        if (state == PostingState::Busy) (held += ' ') += std::to_string(i);
    }
    if (!stuck.empty()) line += "; stuck:" + stuck;
    if (!held.empty()) line += "; held:" + held;
    return line + "\n";
}
