// What a manager sent, read with care: it may be any program that listens at the path.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ctl {

using json = nlohmann::ordered_json;

// The member `key` of `object`; null when it is not an object or has none.
const json& Field(const json& object, const char* key);
std::string Text(const json& value, const std::string& otherwise = "-");
long long Whole(const json& value, long long otherwise = 0);
// The "lines" of a result; none when it has no array of them.
const json& Lines(const json& result);

// A status as the manager gives it: its channels, each an object; anything else is a failure
// that names `where` the status came from.
const json& ChannelsOf(const json& status, const std::string& where);
// That failure.
[[noreturn]] void FailNoChannels(const std::string& where);
bool AllRunning(const json& channels);

// How deep a reply's arrays and objects may nest: the manager's go three deep. Deeper is not a
// manager's, and its reading stops there, so that no shape of reply can exhaust the stack.
inline constexpr int DeepestReply = 64;

}  // namespace ctl
