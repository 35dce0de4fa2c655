/*
 * Picks values out of a manager's JSON whose shape is not known beforehand: a missing member or a
 * wrong type gives a fallback, so lookups can be nested without checks between them. Only a status
 * without a proper list of channels ends in a failure.
 */
#include "cli/ManagerReply.h"

#include <algorithm>

#include "cli/CtlFailure.h"

namespace ctl {

// The reference points into `object` or to a shared null, so it must not outlive `object`.
const json& Field(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

std::string Text(const json& value, const std::string& otherwise) {
    return value.is_string() ? value.get<std::string>() : otherwise;
}

long long Whole(const json& value, long long otherwise) {
    return value.is_number_integer() ? value.get<long long>() : otherwise;
}

const json& Lines(const json& result) {
    static const json none = json::array();
    const json& lines = Field(result, "lines");
    return lines.is_array() ? lines : none;
}

const json& ChannelsOf(const json& status, const std::string& where) {
    const json& channels = Field(status, "channels");
    if (!channels.is_array() ||
        !std::all_of(channels.begin(), channels.end(), [](const json& c) { return c.is_object(); }))
        FailNoChannels(where);
    return channels;
}

void FailNoChannels(const std::string& where) {
    Fail(Failed,
         "what answers at " + where + " is not a Corvane manager: its status has no channels");
}

// True for an empty list; a channel without a state counts as not running.
bool AllRunning(const json& channels) {
    return std::all_of(channels.begin(), channels.end(),
                       [](const json& channel) { return Field(channel, "state") == "running"; });
}

}  // namespace ctl
