// What a manager sent, read with care: it may be any program that listens at the path.
#pragma once

#include <cstddef>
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
// How many values (numbers, strings, arrays and objects) a reply read whole may have: a status
// of every channel has about 3,600 (the lines of a tail or a log, and the channels of status
// --json, are read one at a time and not kept). More is not a manager's, and its reading stops
// there: a reply of 16 MB of empty objects became a document of 392 MiB, and freeing a
// document takes memory of its own, so a client short of memory was aborted.
inline constexpr std::size_t MostValuesInAReply = 100000;

}  // namespace ctl
