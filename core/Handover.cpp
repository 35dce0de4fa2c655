/*
 * Turns a HandedBank into one CBOR document and back, so that a program taking the manager over
 * can go on from the same state. EncodeHandover builds a single JSON tree from small writers, and
 * DecodeHandover walks the same tree with the matching readers, so a writer and its reader must
 * agree on key names, array positions and units. The functions keep no state between calls.
 * Process ids and descriptors cross as plain numbers: nothing here opens, closes or looks them up.
 * Decoding checks format and version first, then reads the rest, and reports bad input as
 * std::runtime_error.
 */
#include "core/Handover.h"

#include <stdexcept>

using json = nlohmann::json;

namespace {

// Times of the steady clock, which runs on across an exec: nanoseconds since its epoch.
long long Ticks(CoreClock::time_point at) {
    // A default time point becomes 0 and comes back as the default, so times a channel does not
    // use at the moment need no special case. A point 1.5 s after the epoch is written as
    // 1500000000.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}
// The reverse of Ticks. The cast to the clock's own duration is needed because that duration need
// not be nanoseconds on every platform. A value that is not a number makes get throw, which
// DecodeHandover reports.
CoreClock::time_point AtTicks(const json& value) {
    return CoreClock::time_point(std::chrono::duration_cast<CoreClock::duration>(
        std::chrono::nanoseconds(value.get<long long>())));
}
// Log lines carry wall-clock times, not steady ones, so they have a writer of their own. A number
// from here must not go through AtTicks, since the two clocks count from different epochs;
// DecodeHandover converts it back in place.
long long WallTicks(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Null stands for "not set" and so stays distinct from a span of 0: 30 s is written as 30, an
// empty optional as null.
json Seconds(const std::optional<std::chrono::seconds>& value) {
    return value ? json(value->count()) : json(nullptr);
}
// Only an explicit null reads as nothing. The callers fetch the value with at(), so a key that is
// absent fails the decoding instead of passing for a setting that is off.
std::optional<std::chrono::seconds> SecondsOf(const json& value) {
    if (value.is_null()) return std::nullopt;
    return std::chrono::seconds(value.get<long long>());
}

// An enumeration's value, within its `count` values.
template <class Enum>
Enum EnumOf(const json& value, int count, const char* what) {
    // The number is checked before the cast, because a cast alone would let through a value that
    // no enumerator has. `count` is exclusive: with a count of 4, the numbers 0 to 3 pass and 4 is
    // refused. This needs enumerators numbered from 0 without gaps, and reordering them changes
    // what a written number means.
    const int number = value.get<int>();
    if (number < 0 || number >= count)
        throw std::runtime_error(std::string("the state handed over names no such ") + what);
    return static_cast<Enum>(number);
}

// Serves both the workers of channels and those in the bank's Apart list. The program file is
// written as [device, inode], or null when it is not set.
json WorkerJson(const HandedWorker& worker) {
    return {{"pid", worker.Pid},
            {"handle", worker.Handle},
            {"output", worker.Output},
            {"reaped", worker.Reaped},
            {"program", worker.Program},
            {"program_file", worker.ProgramFile ? json::array({worker.ProgramFile->device,
                                                               worker.ProgramFile->inode})
                                                : json(nullptr)},
            {"program_known", worker.ProgramKnown},
            {"outdated", worker.Outdated}};
}
// Each key is fetched with at(), which throws when it is missing, so a worker is never taken over
// with some fields silently left at their defaults.
HandedWorker WorkerOf(const json& value) {
    HandedWorker worker;
    worker.Pid = value.at("pid").get<int>();
    worker.Handle = value.at("handle").get<int>();
    worker.Output = value.at("output").get<int>();
    worker.Reaped = value.at("reaped").get<bool>();
    worker.Program = value.at("program").get<std::string>();
    // Null leaves ProgramFile empty. Otherwise position 0 is the device and position 1 the inode,
    // as WorkerJson wrote them.
    if (const json& file = value.at("program_file"); !file.is_null())
        worker.ProgramFile = platform::FileIdentity{file.at(0).get<unsigned long long>(),
                                                    file.at(1).get<unsigned long long>()};
    worker.ProgramKnown = value.at("program_known").get<bool>();
    worker.Outdated = value.at("outdated").get<bool>();
    return worker;
}

std::int32_t ChannelNumberOf(const json& value) {
    const auto channel = value.get<std::int32_t>();
    // Channel numbers index arrays of ChannelCount entries, such as the one in ChannelTable, so
    // one out of range must stop here. With 200 channels, 0 to 199 pass.
    if (channel < 0 || channel >= ChannelCount)
        throw std::runtime_error("the state handed over names channel " + std::to_string(channel));
    return channel;
}
// Keeps the order of the list, which matters for a rollout, whose Next is checked against it. One
// number out of range fails the whole list.
std::vector<std::int32_t> ChannelsOf(const json& value) {
    std::vector<std::int32_t> channels;
    for (const auto& channel : value) channels.push_back(ChannelNumberOf(channel));
    return channels;
}

// A rolling restart, whole: the one under way goes on from it. Null when none was asked.
json RolloutJson(const Rollout& rollout) {
    if (rollout.State == RolloutState::None) return nullptr;
    // Each member is an array of channel, earlier text and readiness, read back by position in
    // RolloutOf. The text is null when there was none, which is not the same as an empty text.
    auto current = json::array();
    for (const auto& member : rollout.Current)
        current.push_back(json::array({member.Channel,
                                       member.TextBefore ? json(*member.TextBefore) : json(nullptr),
                                       member.Ready}));
    // Braces make an object here because each entry is a pair that starts with a string; an entry
    // of another shape would turn the whole list into an array, and the at() calls by key would
    // then fail.
    return {{"state", static_cast<int>(rollout.State)},
            {"channels", rollout.Asked.Channels},
            {"most_down", rollout.Asked.MostDown},
            {"ready_within", rollout.Asked.ReadyWithin.count()},
            {"asked_by", rollout.Asked.AskedBy},
            {"next", rollout.Next},
            {"batch", rollout.Batch},
            {"batches", rollout.Batches},
            {"renewed", rollout.Renewed},
            {"current", std::move(current)},
            {"batch_began", Ticks(rollout.BatchBegan)},
            {"last_look", Ticks(rollout.LastLook)},
            {"were_down", rollout.WereDown},
            {"not_ready", rollout.NotReady},
            {"outcome", rollout.Outcome}};
}
Rollout RolloutOf(const json& value) {
    Rollout rollout;
    // The counterpart of the null that RolloutJson writes: a default Rollout stands for none
    // asked.
    if (value.is_null()) return rollout;
    rollout.State = EnumOf<RolloutState>(value.at("state"), RolloutStateCount, "rollout state");
    rollout.Asked.Channels = ChannelsOf(value.at("channels"));
    rollout.Asked.MostDown = value.at("most_down").get<std::int32_t>();
    rollout.Asked.ReadyWithin = std::chrono::seconds(value.at("ready_within").get<long long>());
    rollout.Asked.AskedBy = value.at("asked_by").get<std::string>();
    // The limits are checked again on arrival, as the numbers steer a restart that goes on without
    // being asked for anew. An empty string means that both are in range; otherwise the text
    // becomes the end of the message.
    if (auto problem = RolloutRangeProblem(rollout.Asked.MostDown, rollout.Asked.ReadyWithin);
        !problem.empty())
        throw std::runtime_error("the state handed over has a rolling restart of which " + problem);
    rollout.Next = value.at("next").get<std::size_t>();
    // Next may equal the number of channels, which leaves none to come: with 10 channels, 10 is
    // accepted and 11 is refused.
    if (rollout.Next > rollout.Asked.Channels.size())
        throw std::runtime_error("the state handed over has a rolling restart past its channels");
    rollout.Batch = value.at("batch").get<int>();
    rollout.Batches = value.at("batches").get<int>();
    rollout.Renewed = value.at("renewed").get<std::size_t>();
    for (const auto& member : value.at("current")) {
        Rollout::Member taken;
        taken.Channel = ChannelNumberOf(member.at(0));
        if (!member.at(1).is_null()) taken.TextBefore = member.at(1).get<std::string>();
        taken.Ready = member.at(2).get<bool>();
        rollout.Current.push_back(std::move(taken));
    }
    rollout.BatchBegan = AtTicks(value.at("batch_began"));
    rollout.LastLook = AtTicks(value.at("last_look"));
    rollout.WereDown = ChannelsOf(value.at("were_down"));
    rollout.NotReady = ChannelsOf(value.at("not_ready"));
    rollout.Outcome = value.at("outcome").get<std::string>();
    return rollout;
}

// The time of the end is in steady-clock ticks, like the channel's other times, so that the two
// can still be compared after the handover.
json EndJson(const WorkerEnd& end) {
    return {{"exit_code", end.ExitCode},
            {"signal", end.Signal},
            {"at", Ticks(end.At)},
            {"known", end.Known},
            {"stuck_for", Seconds(end.StuckFor)},
            {"pid", end.Pid},
            {"last_output", end.LastOutput}};
}
WorkerEnd EndOf(const json& value) {
    WorkerEnd end;
    end.ExitCode = value.at("exit_code").get<int>();
    end.Signal = value.at("signal").get<int>();
    end.At = AtTicks(value.at("at"));
    end.Known = value.at("known").get<bool>();
    end.StuckFor = SecondsOf(value.at("stuck_for"));
    end.Pid = value.at("pid").get<int>();
    end.LastOutput = value.at("last_output").get<std::string>();
    return end;
}

// A line of output as an array, [number, at, text, cut, mark]: a ring holds up to a thousand.
json LineJson(const OutputLine& line) {
    return json::array({line.Number, Ticks(line.At), line.Text, line.Cut, line.Mark});
}
// The values are given in the order of OutputLine's members and read from the positions LineJson
// wrote. A new member has to be added at the same place in both, as no key names would show a
// mix-up.
OutputLine LineOf(const json& value) {
    return {value.at(0).get<std::uint64_t>(), AtTicks(value.at(1)), value.at(2).get<std::string>(),
            value.at(3).get<bool>(), value.at(4).get<bool>()};
}

// The object does not hold its own channel number: the place in the "channels" array is the
// number. Lines and recent ends are written in the order they are kept.
json ChannelJson(const HandedChannel& channel) {
    auto ends = json::array();
    for (auto at : channel.Status.RecentEnds) ends.push_back(Ticks(at));
    auto lines = json::array();
    for (const auto& line : channel.Output.Lines) lines.push_back(LineJson(line));
    return {
        {"state", static_cast<int>(channel.Status.State)},
        {"started_at", Ticks(channel.Status.StartedAt)},
        {"restarts", channel.Status.Restarts},
        {"last_end", channel.Status.LastEnd ? EndJson(*channel.Status.LastEnd) : json(nullptr)},
        {"start_error", channel.Status.StartError},
        {"restart_due", Ticks(channel.Status.RestartDue)},
        {"kill_due", Ticks(channel.Status.KillDue)},
        {"recent_ends", std::move(ends)},
        {"shown", channel.Status.Shown},
        {"start_when_ended", channel.Status.StartWhenEnded},
        // Whether that start is an operator's start, logged as created, or a restart's.
        {"start_when_ended_is_a_start",
         channel.Status.StartKindWhenEnded == ChannelTable::StartKind::Create},
        {"killed_as_hung", Seconds(channel.Status.KilledAsHung)},
        {"worker", WorkerJson(channel.Worker)},
        {"output",
         {{"lines", std::move(lines)},
          {"written", channel.Output.Written},
          {"partial", channel.Output.Partial},
          {"skipping", channel.Output.Skipping},
          {"last_own",
           channel.Output.LastOwn ? LineJson(*channel.Output.LastOwn) : json(nullptr)}}},
        {"slot",
         {{"known", channel.Slot.Known},
          {"text", channel.Slot.Text},
          {"since", Ticks(channel.Slot.Since)},
          {"changed", channel.Slot.Changed},
          {"busy", channel.Slot.Busy}}},
    };
}
// Reads what ChannelJson wrote, in four parts: the status at the top level, then the worker, the
// output and the board slot under keys of their own.
HandedChannel ChannelOf(const json& value) {
    HandedChannel channel;
    channel.Status.State =
        EnumOf<ChannelState>(value.at("state"), ChannelStateCount, "channel state");
    channel.Status.StartedAt = AtTicks(value.at("started_at"));
    channel.Status.Restarts = value.at("restarts").get<int>();
    if (!value.at("last_end").is_null()) channel.Status.LastEnd = EndOf(value.at("last_end"));
    channel.Status.StartError = value.at("start_error").get<std::string>();
    channel.Status.RestartDue = AtTicks(value.at("restart_due"));
    channel.Status.KillDue = AtTicks(value.at("kill_due"));
    for (const auto& at : value.at("recent_ends")) channel.Status.RecentEnds.push_back(AtTicks(at));
    channel.Status.Shown = value.at("shown").get<bool>();
    channel.Status.StartWhenEnded = value.at("start_when_ended").get<bool>();
    // The flag has two values, so false comes back as Quiet, the kind whose start is logged only
    // when it fails.
    channel.Status.StartKindWhenEnded = value.at("start_when_ended_is_a_start").get<bool>()
                                            ? ChannelTable::StartKind::Create
                                            : ChannelTable::StartKind::Quiet;
    channel.Status.KilledAsHung = SecondsOf(value.at("killed_as_hung"));
    channel.Worker = WorkerOf(value.at("worker"));
    const json& output = value.at("output");
    for (const auto& line : output.at("lines")) channel.Output.Lines.push_back(LineOf(line));
    // Taken as written, not worked out from the lines above, since the ring holds only a limited
    // number of them.
    channel.Output.Written = output.at("written").get<std::uint64_t>();
    channel.Output.Partial = output.at("partial").get<std::string>();
    channel.Output.Skipping = output.at("skipping").get<bool>();
    if (!output.at("last_own").is_null()) channel.Output.LastOwn = LineOf(output.at("last_own"));
    const json& slot = value.at("slot");
    channel.Slot.Known = slot.at("known").get<bool>();
    channel.Slot.Text = slot.at("text").get<std::string>();
    channel.Slot.Since = AtTicks(slot.at("since"));
    channel.Slot.Changed = slot.at("changed").get<bool>();
    channel.Slot.Busy = slot.at("busy").get<bool>();
    return channel;
}

// The parameter type fixes the unit to match the "_ms" keys: a policy value kept in a coarser unit
// would be converted on the way in.
long long Millis(std::chrono::milliseconds span) { return span.count(); }

}  // namespace

std::string EncodeHandover(const HandedBank& bank) {
    auto channels = json::array();
    // The loop order is the channel order, and DecodeHandover relies on it to give each state back
    // to its channel.
    for (const auto& channel : bank.Channels) channels.push_back(ChannelJson(channel));
    auto apart = json::array();
    for (const auto& worker : bank.Apart) apart.push_back(WorkerJson(worker));
    auto terminates = json::array();
    // The braces make a two-element array, as the first value is not a string: channel 7 with
    // process 4321 becomes [7, 4321]. The process id travels along so that a waiting SIGTERM still
    // goes only to the worker it was meant for.
    for (const auto& [channel, pid] : bank.Terminates) terminates.push_back({channel, pid});
    auto log = json::array();
    for (const auto& line : bank.Log)
        log.push_back({{"number", line.Number}, {"at", WallTicks(line.At)}, {"text", line.Text}});
    const RestartPolicy& policy = bank.Policy;
    // The long lists are moved in, which spares a copy of what may be 200 channels of up to a
    // thousand lines each. Readers look keys up by name, so their order here does not matter, but
    // a renamed or added key calls for a new HandoverVersion, because the reader insists on the
    // keys it knows.
    const json state = {
        {"format", HandoverFormat},
        {"version", HandoverVersion},
        {"program", bank.Program},
        {"program_version", bank.Version},
        {"bank",
         {{"state", static_cast<int>(bank.Bank)},
          {"kill_deadline", Ticks(bank.KillDeadline)},
          {"terminates_due", Ticks(bank.TerminatesDue)},
          {"last_terminates", Ticks(bank.LastTerminates)},
          {"kill_clears_board", bank.KillClearsBoard},
          {"queued_hide_console", bank.QueuedHideConsole},
          {"queued_starts", bank.QueuedStarts},
          {"last_queued_starts", Ticks(bank.LastQueuedStarts)},
          {"kills_done", bank.KillsDone},
          {"terminates", std::move(terminates)},
          {"board_looked", Ticks(bank.BoardLooked)}}},
        {"settings",
         {{"restart", bank.RestartOn},
          {"watchdog", Seconds(bank.Watchdog)},
          {"policy",
           {{"first_backoff_ms", Millis(policy.FirstBackoff)},
            {"longest_backoff_ms", Millis(policy.LongestBackoff)},
            {"jitter", policy.Jitter},
            {"give_up_ends", policy.GiveUpEnds},
            {"give_up_window_ms", Millis(policy.GiveUpWindow)},
            {"good_run_ms", Millis(policy.GoodRun)}}}}},
        {"restarts", {{"ars", bank.ArsRestarts}, {"fax", bank.FaxRestarts}}},
        {"channels", std::move(channels)},
        {"apart", std::move(apart)},
        {"log", {{"lines", std::move(log)}, {"written", bank.LogWritten}}},
        {"control",
         {{"listener", bank.Listener},
          {"path", bank.SocketPath},
          {"device", bank.SocketDevice},
          {"inode", bank.SocketInode},
          {"asker", bank.Asker},
          {"asker_id", bank.AskerId},
          {"asker_user", bank.AskerUser},
          {"asker_pid", bank.AskerPid}}},
        {"program_handle", bank.ProgramHandle},
        {"rollout", RolloutJson(bank.Rolling)},
    };
    // CBOR stores the bytes of a string as they are. Dumping the tree as JSON text would throw on
    // a worker's output line that is not valid UTF-8.
    const auto bytes = json::to_cbor(state);
    return {bytes.begin(), bytes.end()};
}

HandedBank DecodeHandover(std::string_view bytes) {
    // The first flag demands that the document end where the bytes end, so trailing data is
    // refused. The second turns a parse failure into a discarded value instead of an exception,
    // which matters because this line is outside the try block.
    const json state = json::from_cbor(bytes.begin(), bytes.end(), true, false);
    if (state.is_discarded() || !state.is_object())
        throw std::runtime_error("the state handed over is not one of this manager's");
    // A missing key gives null, which is unequal to the format and so is refused too. value()
    // itself throws on anything but an object, hence the is_object() test before it.
    if (state.value("format", json()) != HandoverFormat)
        throw std::runtime_error("the state handed over is not one of this manager's");
    // Checked before the other fields, so that a different layout is reported as a version
    // mismatch and not as some missing key. The type test comes first because get would throw on a
    // string; an absent version shows as "null" in the message.
    const json version = state.value("version", json());
    if (!version.is_number_integer() || version.get<long long>() != HandoverVersion)
        throw std::runtime_error("the state handed over is of format version " + version.dump() +
                                 ", and this program reads version " +
                                 std::to_string(HandoverVersion) + " only");
    // From here on a missing key or a wrong type throws json::exception, which the handler below
    // rewords. The range checks throw std::runtime_error, which is not a json::exception, so their
    // messages reach the caller unchanged.
    try {
        HandedBank bank;
        bank.Program = state.at("program").get<std::string>();
        bank.Version = state.at("program_version").get<std::string>();
        const json& kill = state.at("bank");
        bank.Bank = EnumOf<BankState>(kill.at("state"), BankStateCount, "bank state");
        bank.KillDeadline = AtTicks(kill.at("kill_deadline"));
        bank.TerminatesDue = AtTicks(kill.at("terminates_due"));
        bank.LastTerminates = AtTicks(kill.at("last_terminates"));
        bank.KillClearsBoard = kill.at("kill_clears_board").get<bool>();
        bank.QueuedHideConsole = kill.at("queued_hide_console").get<bool>();
        bank.QueuedStarts = kill.at("queued_starts").get<std::int32_t>();
        // Unlike a channel number, this may equal ChannelCount: with 200 channels, 200 passes and
        // 201 is refused. ChannelNumberOf would refuse 200 and cannot be used here.
        if (bank.QueuedStarts < 0 || bank.QueuedStarts > ChannelCount)
            throw std::runtime_error("the state handed over has a start of channel " +
                                     std::to_string(bank.QueuedStarts));
        bank.LastQueuedStarts = AtTicks(kill.at("last_queued_starts"));
        bank.KillsDone = kill.at("kills_done").get<std::uint64_t>();
        for (const auto& entry : kill.at("terminates"))
            bank.Terminates.emplace_back(ChannelNumberOf(entry.at(0)), entry.at(1).get<int>());
        bank.BoardLooked = AtTicks(kill.at("board_looked"));
        const json& settings = state.at("settings");
        bank.RestartOn = settings.at("restart").get<bool>();
        bank.Watchdog = SecondsOf(settings.at("watchdog"));
        // The restart policy travels with the state, so back-offs and give-up counts under way go
        // on by the same numbers they began with.
        const json& policy = settings.at("policy");
        bank.Policy.FirstBackoff =
            std::chrono::milliseconds(policy.at("first_backoff_ms").get<long long>());
        bank.Policy.LongestBackoff =
            std::chrono::milliseconds(policy.at("longest_backoff_ms").get<long long>());
        bank.Policy.Jitter = policy.at("jitter").get<double>();
        bank.Policy.GiveUpEnds = policy.at("give_up_ends").get<int>();
        bank.Policy.GiveUpWindow =
            std::chrono::milliseconds(policy.at("give_up_window_ms").get<long long>());
        bank.Policy.GoodRun = std::chrono::milliseconds(policy.at("good_run_ms").get<long long>());
        bank.ArsRestarts = state.at("restarts").at("ars").get<long long>();
        bank.FaxRestarts = state.at("restarts").at("fax").get<long long>();
        for (const auto& channel : state.at("channels"))
            bank.Channels.push_back(ChannelOf(channel));
        // The count must match exactly, as a channel is known only by its place: one entry too few
        // would leave a channel without state, and one too many would have no channel.
        if (bank.Channels.size() != static_cast<std::size_t>(ChannelCount))
            throw std::runtime_error("the state handed over has " +
                                     std::to_string(bank.Channels.size()) + " channels, not " +
                                     std::to_string(ChannelCount));
        for (const auto& worker : state.at("apart")) bank.Apart.push_back(WorkerOf(worker));
        const json& log = state.at("log");
        // The reverse of WallTicks: nanoseconds since the wall clock's epoch, cast to
        // system_clock's own duration, which may be coarser.
        for (const auto& line : log.at("lines"))
            bank.Log.push_back({line.at("number").get<std::uint64_t>(),
                                std::chrono::system_clock::time_point(
                                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        std::chrono::nanoseconds(line.at("at").get<long long>()))),
                                line.at("text").get<std::string>()});
        bank.LogWritten = log.at("written").get<std::uint64_t>();
        const json& control = state.at("control");
        bank.Listener = control.at("listener").get<int>();
        bank.SocketPath = control.at("path").get<std::string>();
        bank.SocketDevice = control.at("device").get<unsigned long long>();
        bank.SocketInode = control.at("inode").get<unsigned long long>();
        bank.Asker = control.at("asker").get<int>();
        bank.AskerId = control.at("asker_id").get<std::string>();
        bank.AskerUser = control.at("asker_user").get<unsigned>();
        bank.AskerPid = control.at("asker_pid").get<int>();
        bank.ProgramHandle = state.at("program_handle").get<int>();
        bank.Rolling = RolloutOf(state.at("rollout"));
        // Reached only once every part has been read and checked, so the caller gets a whole bank
        // or an exception, never one half filled.
        return bank;
    } catch (const json::exception& bad) {
        // The library's own text is kept at the end, since it says what was wrong, such as the
        // name of a key that was not found.
        throw std::runtime_error(std::string("the state handed over is not whole: ") + bad.what());
    }
}
