#include "cli/BoardView.h"

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

BoardLook LookAtBoard(const std::string& name) {
    BoardLook look;
    auto attachment = SharedMem::Attach(name, ChannelCount);
    look.Presence = attachment.Presence;
    look.Error = std::move(attachment.Error);
    if (attachment.Board)
        for (std::int32_t i = 0; i < ChannelCount; ++i)
            look.Texts[static_cast<std::size_t>(i)] = attachment.Board->ReadSlot(i);
    return look;
}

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

void ChannelTracker::Observe(BoardLook look, Clock::time_point now) {
    for (std::size_t i = 0; i < seen_.size(); ++i) {
        if (!looked_) {
            seen_[i] = {now, false};
        } else if (look.Texts[i] != last_.Texts[i]) {
            seen_[i] = {now, true};
        }
    }
    last_ = std::move(look);
    looked_ = true;
}

ChannelState ChannelTracker::State(std::int32_t channel, Clock::time_point now) const {
    const auto i = static_cast<std::size_t>(channel);
    if (!looked_ || last_.Texts[i].empty()) return ChannelState::Empty;
    if (now - seen_[i].since >= StuckAfter) return ChannelState::Stuck;
    return seen_[i].changed ? ChannelState::Posting : ChannelState::Unsettled;
}

std::array<KindCounts, Kinds.size()> ChannelTracker::Counts(Clock::time_point now) const {
    std::array<KindCounts, Kinds.size()> counts{};
    for (std::int32_t channel = 0; channel < ChannelCount; ++channel) {
        auto& kind = counts[KindIndex(channel)];
        switch (State(channel, now)) {
            case ChannelState::Empty:
                ++kind.Empty;
                break;
            case ChannelState::Posting:
                ++kind.Posting;
                break;
            case ChannelState::Stuck:
                ++kind.Stuck;
                break;
            case ChannelState::Unsettled:
                ++kind.Unsettled;
                break;
        }
    }
    return counts;
}

bool ChannelTracker::Settled(Clock::time_point now) const {
    for (std::int32_t channel = 0; channel < ChannelCount; ++channel)
        if (State(channel, now) == ChannelState::Unsettled) return false;
    return true;
}

namespace {

// A slot's text for a line of its own: control characters, which could break the line or
// drive the terminal, are shown as \xNN, and so is a backslash, so that nothing is ambiguous.
std::string Printable(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            static const char digits[] = "0123456789abcdef";
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xf];
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace

std::string PlainLines(const BoardLook& look) {
    std::string lines;
    for (std::int32_t i = 0; i < ChannelCount; ++i)
        lines +=
            std::to_string(i) + ":" + Printable(look.Texts[static_cast<std::size_t>(i)]) + "\n";
    return lines;
}

std::string ChannelsJson(const BoardLook& look) {
    auto channels = nlohmann::json::array();
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        const auto& text = look.Texts[static_cast<std::size_t>(i)];
        const auto count = CycleCount(text);
        channels.push_back({{"channel", i},
                            {"kind", KindName(KindLetter(i))},
                            {"text", text},
                            {"count", count ? nlohmann::json(*count) : nlohmann::json(nullptr)}});
    }
    const nlohmann::json document = {{"channels", std::move(channels)}};
    // A slot holds whatever bytes its writer put there; one bad byte must not lose the rest.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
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
    if (perChannel) {
        // Not "_count": that suffix belongs to histograms and summaries.
        Family(out, "corvane_channel_cycles",
               "The cycle count at the end of each channel's board text; absent without one.");
        for (std::int32_t i = 0; i < ChannelCount; ++i) {
            const auto count = CycleCount(look.Texts[static_cast<std::size_t>(i)]);
            if (!count) continue;
            out += "corvane_channel_cycles{channel=\"" + std::to_string(i) + "\",kind=\"" +
                   Label(KindName(KindLetter(i))) + "\"} " + std::to_string(*count) + "\n";
        }
    }
    return out;
}

std::string SummaryLine(const ChannelTracker& tracker, ChannelTracker::Clock::time_point now) {
    char clock[16] = "";
    const std::time_t wall = std::time(nullptr);
    if (const std::tm* local = std::localtime(&wall))
        std::strftime(clock, sizeof clock, "%H:%M:%S", local);
    std::string line = clock;
    const auto& look = tracker.Last();
    if (look.Presence != BoardPresence::Held) return line + " " + NoBoardMessage + "\n";
    const auto counts = tracker.Counts(now);
    for (std::size_t k = 0; k < Kinds.size(); ++k) {
        line += std::string(k == 0 ? " " : ", ") + std::string(KindName(Kinds[k])) + " posting " +
                std::to_string(counts[k].Posting + counts[k].Unsettled) + " stuck " +
                std::to_string(counts[k].Stuck) + " empty " + std::to_string(counts[k].Empty);
    }
    std::string stuck;
    for (std::int32_t i = 0; i < ChannelCount; ++i)
        if (tracker.State(i, now) == ChannelState::Stuck) (stuck += ' ') += std::to_string(i);
    if (!stuck.empty()) line += "; stuck:" + stuck;
    return line + "\n";
}
