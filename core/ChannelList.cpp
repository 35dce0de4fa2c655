/*
 * Turns the operator's text into one bit per channel, and such a set back into text.
 * ParseChannelList adds what each comma-separated part names to a single set, so parts may
 * overlap, repeat and come in any order; the first bad part ends the parse with its error and no
 * set. NameChannels writes runs in ascending order, in the form the parser takes.
 */
#include "core/ChannelList.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// One channel number of a part; false with `error` set when it is none, or out of the plan.
bool Number(std::string_view text, int& value, std::string& error) {
    text = Trimmed(text);
    // from_chars stops at the first character that is no digit, so "12x" gives 12 with `end` short
    // of the text's end; comparing the two refuses it. A number too large for an int is refused
    // here as well, through `result`.
    const auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result != std::errc() || end != text.data() + text.size()) {
        error = "\"" + std::string(text) + "\" is not a channel number";
        return false;
    }
    if (value < FirstChannel || value > LastChannel) {
        error = "channel " + std::string(text) + " is not between " + std::to_string(FirstChannel) +
                " and " + std::to_string(LastChannel);
        return false;
    }
    return true;
}

}  // namespace

std::optional<ChannelSet> ParseChannelList(std::string_view text, std::string& error,
                                           const ChannelSet& outdated) {
    ChannelSet channels;
    // Only a text that is blank as a whole names every channel: an empty part, as in "5,,6" or
    // after a last comma, reaches Number and is refused.
    if (Trimmed(text).empty()) return channels.set();
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const std::string_view part = Trimmed(
            text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
        const std::string word = Lower(part);
        if (word == "all") {
            channels.set();
        } else if (word == "outdated") {
            channels |= outdated;
        } else if (word == "ars" || word == "fax") {
            const char kind = word == "ars" ? ArsKind : FaxKind;
            for (std::int32_t c = FirstChannel; c <= LastChannel; ++c)
                if (KindLetter(c) == kind) channels.set(static_cast<std::size_t>(c));
        } else {
            const auto dash = part.find('-', 1);  // a leading sign is a number's own
            if (dash != std::string_view::npos && part.find('-', dash + 1) != part.npos) {
                error = "\"" + std::string(part) + "\" is not a range like 100-149";
                return std::nullopt;
            }
            int from = 0, to = 0;
            // Without a dash, substr(0, npos) is the whole part and `to` stays equal to `from`.
            // "-5" has no dash past its first character, so it is read as minus five and refused
            // as out of the plan.
            if (!Number(part.substr(0, dash), from, error)) return std::nullopt;
            to = from;
            if (dash != std::string_view::npos && !Number(part.substr(dash + 1), to, error))
                return std::nullopt;
            if (to < from) {
                error = "the range " + std::to_string(from) + "-" + std::to_string(to) +
                        " runs backwards";
                return std::nullopt;
            }
            for (int c = from; c <= to; ++c) channels.set(static_cast<std::size_t>(c));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return channels;
}

std::vector<std::int32_t> ChannelsOf(const ChannelSet& set) {
    std::vector<std::int32_t> channels;
    for (std::int32_t c = FirstChannel; c <= LastChannel; ++c)
        if (set.test(static_cast<std::size_t>(c))) channels.push_back(c);
    return channels;
}

ChannelSet SetOf(const std::vector<std::int32_t>& channels) {
    ChannelSet set;
    // Numbers outside the plan are left out, as bitset::set would throw for them.
    for (std::int32_t c : channels)
        if (c >= FirstChannel && c <= LastChannel) set.set(static_cast<std::size_t>(c));
    return set;
}

std::string NameChannels(const ChannelSet& set) {
    std::string names;
    for (std::int32_t c = FirstChannel; c <= LastChannel; ++c) {
        if (!set.test(static_cast<std::size_t>(c))) continue;
        std::int32_t last = c;
        while (last < LastChannel && set.test(static_cast<std::size_t>(last + 1))) ++last;
        if (!names.empty()) names += ',';
        names += std::to_string(c);
        // A run of two is written with a comma, a longer one with a dash: 5, 6, 9, 10 and 11 give
        // "5,6,9-11".
        if (last > c) names += (last == c + 1 ? "," : "-") + std::to_string(last);
        c = last;
    }
    return names;
}
