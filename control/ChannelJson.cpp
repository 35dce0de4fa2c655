/*
 * Turns a channel's row and the state of a rollout into ordered JSON, and reads a row back out of
 * such JSON. RowJson and RowFromJson are a pair sharing the same keys, so a key renamed in one
 * must be renamed in the other. Writing gives an absent value as null; reading takes a missing
 * key, a null and a value of the wrong type alike, and refuses a row only when its channel or
 * state is unusable.
 */
#include "control/ChannelJson.h"

#include "board/Printable.h"
#include "core/ChannelList.h"

using json = nlohmann::ordered_json;

namespace {

// Tests presence, not value: a code of 0 is written as 0, and only an empty optional becomes null.
template <class T>
json OrNull(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// A field of a sent object, with care: a value of another type counts as none.
const json& Field(const json& object, const char* key) {
    // Static because a reference to it is returned, and callers hold that reference while they
    // read.
    static const json none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

std::optional<long long> Whole(const json& value) {
    // A number written as 5.0 is a float to the library and counts as absent here.
    if (!value.is_number_integer()) return std::nullopt;
    return value.get<long long>();
}

std::optional<std::string> Text(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

}  // namespace

json ObjectOf(std::size_t members) {
    json object = json::object();
    // The ordered object keeps its members in a vector, so room can be reserved; the number is a
    // capacity, not a limit. get_ref throws unless the value is already an object.
    object.get_ref<json::object_t&>().reserve(members);
    return object;
}

json RowJson(const ChannelRow& row) {
    json lastEnd = nullptr;
    if (row.LastEnd) {
        lastEnd = ObjectOf(5);
        lastEnd["words"] = row.LastEnd->Words;
        lastEnd["code"] = OrNull(row.LastEnd->Code);
        lastEnd["signal"] = OrNull(row.LastEnd->Signal);
        lastEnd["stuck_for"] = OrNull(row.LastEnd->StuckFor);
        lastEnd["seconds_ago"] = row.LastEnd->SecondsAgo;
    }
    json lastOutput = nullptr;
    if (row.LastOutput) {
        lastOutput = ObjectOf(2);
        lastOutput["text"] = PrintableBytes(*row.LastOutput);
        lastOutput["seconds_ago"] = *row.LastOutputSecondsAgo;
    }
    json out = ObjectOf(13);
    out["channel"] = row.Channel;
    out["kind"] = KindName(KindLetter(row.Channel));
    out["state"] = ShownWord(row.State);
    out["detail"] = row.Detail;
    out["outdated"] = row.Outdated;
    out["pid"] = OrNull(row.Pid);
    out["up_seconds"] = OrNull(row.UpSeconds);
    out["restarts"] = row.Restarts;
    out["last_end"] = std::move(lastEnd);
    // A busy row's text goes out as null, which tells it from a channel whose text is empty.
    out["text"] = row.Busy ? json(nullptr) : json(row.Text);
    out["busy"] = row.Busy;
    out["text_age_seconds"] = OrNull(row.TextAgeSeconds);
    out["last_output"] = std::move(lastOutput);
    return out;
}

std::optional<ChannelRow> RowFromJson(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    ChannelRow row;
    const auto channel = Whole(Field(entry, "channel"));
    const auto state = Text(Field(entry, "state"));
    // The range is checked on the long long, before the cast to 32 bits below could fold a huge
    // number into a valid channel.
    if (!channel || *channel < FirstChannel || *channel > LastChannel || !state)
        return std::nullopt;
    // An unknown state word drops the whole row.
    const auto shown = ShownStateNamed(*state);
    if (!shown) return std::nullopt;
    row.Channel = static_cast<std::int32_t>(*channel);
    row.State = *shown;
    row.Detail = Text(Field(entry, "detail")).value_or(*state);
    // Only a JSON true matches: 1, "true", null or a missing key all give false.
    row.Outdated = Field(entry, "outdated") == true;
    if (const auto pid = Whole(Field(entry, "pid"))) row.Pid = static_cast<int>(*pid);
    row.UpSeconds = Whole(Field(entry, "up_seconds"));
    row.Restarts = static_cast<int>(Whole(Field(entry, "restarts")).value_or(0));
    if (const json& end = Field(entry, "last_end"); end.is_object()) {
        ChannelRow::End last;
        last.Words = Text(Field(end, "words")).value_or("-");
        if (const auto code = Whole(Field(end, "code"))) last.Code = static_cast<int>(*code);
        last.Signal = Text(Field(end, "signal"));
        last.StuckFor = Whole(Field(end, "stuck_for"));
        last.SecondsAgo = Whole(Field(end, "seconds_ago")).value_or(0);
        row.LastEnd = std::move(last);
    }
    row.Busy = Field(entry, "busy") == true;
    row.Text = Text(Field(entry, "text")).value_or("");
    row.TextAgeSeconds = Whole(Field(entry, "text_age_seconds"));
    if (const json& last = Field(entry, "last_output"); last.is_object()) {
        row.LastOutput = Text(Field(last, "text"));
        row.LastOutputSecondsAgo = Whole(Field(last, "seconds_ago"));
    }
    return row;
}

json RolloutJson(const Rollout& rollout) {
    // With no rollout the result is JSON null, not an empty object.
    if (rollout.State == RolloutState::None) return nullptr;
    auto batch = json::array();
    for (const auto& member : rollout.Current) batch.push_back(member.Channel);
    // Each inner pair starts with a string, so the library builds an object, its members in this
    // order.
    return {{"state", RolloutWord(rollout.State)},
            {"channels", NameChannels(SetOf(rollout.Asked.Channels))},
            {"max_down", rollout.Asked.MostDown},
            {"ready_within", rollout.Asked.ReadyWithin.count()},
            {"asked_by", rollout.Asked.AskedBy},
            {"batch", rollout.Batch},
            {"batches", rollout.Batches},
            {"renewed", rollout.Renewed},
            {"total", rollout.Asked.Channels.size()},
            {"batch_channels", std::move(batch)},
            {"were_down", rollout.WereDown},
            {"not_ready", rollout.NotReady},
            {"outcome", rollout.Outcome}};
}
