// Channels as the operator names them: "5", "100-149", "0-9,20", "ars", "fax" or "all". The
// Channels window's filter and the control socket read them alike.
#pragma once

#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/ChannelPlan.h"

using ChannelSet = std::bitset<ChannelCount>;

// The channels `text` names; nothing, with `error` saying why, when it names none rightly. An
// empty text names every channel.
std::optional<ChannelSet> ParseChannelList(std::string_view text, std::string& error);

// The channels of `set` in ascending order.
std::vector<std::int32_t> ChannelsOf(const ChannelSet& set);
