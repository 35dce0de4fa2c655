// Channels as the operator names them: "5", "100-149", "0-9,20", "ars", "fax", "outdated" (the
// channels whose workers run a program file since replaced) or "all". The Channels window's
// filter and the control socket read them alike.
#pragma once

#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/ChannelPlan.h"

using ChannelSet = std::bitset<ChannelCount>;

// The channels `text` names, with `outdated` the ones "outdated" names (as the manager knows
// them; none for a check of the text alone); nothing, with `error` saying why, when it names
// none rightly. An empty text names every channel.
std::optional<ChannelSet> ParseChannelList(std::string_view text, std::string& error,
                                           const ChannelSet& outdated = {});

// The channels of `set` in ascending order.
std::vector<std::int32_t> ChannelsOf(const ChannelSet& set);
ChannelSet SetOf(const std::vector<std::int32_t>& channels);

// `set` as a list that ParseChannelList reads back: "5,7", "0-9,20", "0-199"; empty for none.
std::string NameChannels(const ChannelSet& set);
