// The control socket's methods, one entry each in Methods: its name, the check of its
// parameters, and what it does. The README's protocol table says what each takes and gives.
#include <map>

#include "control/ChannelJson.h"
#include "control/ControlServer.h"
#include "control/Protocol.h"
#include "core/ChannelList.h"
#include "core/ChannelRow.h"
#include "core/Wording.h"

using json = nlohmann::ordered_json;

namespace {

using Checked = std::optional<std::string>;

// The channels `params` names: a list such as "0-9,20", "fax" or "all", or numbers, each
// channel once however often it is named; all of them when `params` names none and they are
// not `required`. Nothing, with `error` saying why, when they are not good.
std::optional<std::vector<std::int32_t>> ChannelsParam(const json& params, bool required,
                                                       std::string& error,
                                                       const ChannelSet& outdated = {}) {
    const auto given = params.find("channels");
    if (given == params.end()) {
        // With `required` set, a request that forgets the list is refused here, before the
        // fallback to every channel below can apply to it.
        if (required) {
            error = "\"channels\" is missing";
            return std::nullopt;
        }
        // set() without arguments turns every bit on, so a missing list becomes the whole bank.
        return ChannelsOf(ChannelSet().set());
    }
    if (given->is_string()) {
        // Empty names every channel in the window's filter; here "all" says so.
        if (given->get_ref<const std::string&>().empty()) {
            error = "an empty channel list names no channel";
            return std::nullopt;
        }
        // The checks call this with `outdated` empty and so prove only that the text is well
        // formed; the handlers parse it again with the bank's set of that moment.
        const auto set = ParseChannelList(given->get_ref<const std::string&>(), error, outdated);
        if (!set) return std::nullopt;
        return ChannelsOf(*set);
    }
    if (given->is_array()) {
        ChannelSet set;
        for (const json& number : *given) {
            // The type is tested first because get() throws on a string or an object. The range is
            // tested on the signed value, so that -1 is refused here and never reaches the
            // unsigned conversion below.
            if (!number.is_number_integer() || number.get<long long>() < FirstChannel ||
                number.get<long long>() > LastChannel) {
                error = "there is no channel " + number.dump();
                return std::nullopt;
            }
            // One bit for each channel makes repeats harmless: [3, 3, 1] sets two bits.
            set.set(number.get<std::size_t>());
        }
        // An empty array is no error, unlike an empty string: the set stays empty, and
        // RollingRestart answers such a request with "nothing".
        return ChannelsOf(set);
    }
    error = "\"channels\" is a list such as \"0-9,20\", or numbers";
    return std::nullopt;
}

// A check gives the words of what is wrong, or nothing when the parameters are good. The channels
// parsed here are thrown away; the handler gets them again through Named.
Checked AnyChannels(const json& params) {
    std::string error;
    if (!ChannelsParam(params, false, error)) return error;
    return std::nullopt;
}

// As AnyChannels, but "channels" must be there: stopping or restarting the whole bank has to be
// asked for by name, and is not what a forgotten parameter gives.
Checked SomeChannels(const json& params) {
    std::string error;
    if (!ChannelsParam(params, true, error)) return error;
    return std::nullopt;
}

// There is no default: SetRestart reads "on" without a fallback or a type test, so both its
// presence and its type are settled here.
Checked RestartSwitch(const json& params) {
    const auto on = params.find("on");
    if (on == params.end() || !on->is_boolean()) return "\"on\" must be true or false";
    return std::nullopt;
}

// A missing "seconds" and a null one are the same here, and SetWatchdog takes both as off. Both
// ends of the range are allowed.
Checked WatchdogSeconds(const json& params) {
    const json seconds = params.value("seconds", json());
    if (seconds.is_null()) return std::nullopt;
    if (!seconds.is_number_integer()) return "\"seconds\" must be a whole number, or null for off";
    const auto value = seconds.get<long long>();
    if (value < ShortestWatchdog.count() || value > LongestWatchdog.count())
        return wording::WatchdogRange();
    return std::nullopt;
}

// Zero lines is a good request, for a client that only wants to follow. No upper limit is checked,
// because LogLines and Tail cut the number down to what is kept. The defaults here must match
// those the handlers read.
Checked LogParams(const json& params) {
    const json last = params.value("last", json(10));
    if (!last.is_number_integer() || last.get<long long>() < 0)
        return "\"last\" must be a whole number of lines";
    if (!params.value("follow", json(false)).is_boolean())
        return "\"follow\" must be true or false";
    return std::nullopt;
}

// One channel, not a list, and it is required: the null that stands in for a missing "channel"
// fails the whole-number test. "last" and "follow" mean what they do for the log, so LogParams
// checks them.
Checked TailParams(const json& params) {
    const json channel = params.value("channel", json());
    if (!channel.is_number_integer() || channel.get<long long>() < FirstChannel ||
        channel.get<long long>() > LastChannel)
        return "\"channel\" must be a channel, " + std::to_string(FirstChannel) + " to " +
               std::to_string(LastChannel);
    if (!params.value("plain", json(false)).is_boolean()) return "\"plain\" must be true or false";
    return LogParams(params);
}

// A whole number in `params` under `key`, `fallback` when it is not there; nothing, with
// `error` saying why, when it is there and not whole.
std::optional<long long> WholeParam(const json& params, const char* key, long long fallback,
                                    std::string& error) {
    // The fallback is passed as json so that value() returns whatever is there, of any type. With
    // a plain number as the fallback, a string under `key` would throw instead of reaching the
    // test below. A null that is there is refused too, and does not give the fallback.
    const json value = params.value(key, json(fallback));
    if (!value.is_number_integer()) {
        error = "\"" + std::string(key) + "\" must be a whole number";
        return std::nullopt;
    }
    return value.get<long long>();
}

// Tells of the first problem only, in the order channels, "max_down", "ready_within", their
// ranges, "follow". RollingRestart reads the numbers without testing them again.
Checked RollingParams(const json& params) {
    if (auto problem = SomeChannels(params)) return problem;
    std::string error;
    const auto most = WholeParam(params, "max_down", DefaultMostDown, error);
    if (!most) return error;
    const auto within = WholeParam(params, "ready_within", DefaultReadyWithin.count(), error);
    if (!within) return error;
    // Clamped only to be told as what it was: anything out of range is refused below.
    const auto clamp = [](long long value) {
        // Both limits fit 32 bits, so the cast below keeps the value. Without this, a "max_down"
        // of 4294967297 would be cut to 1 and pass as a good one; clamped, it is 1000000000.
        return std::clamp<long long>(value, -1'000'000'000, 1'000'000'000);
    };
    // Both numbers are judged in one call, which gives an empty string when they are good.
    if (auto problem = RolloutRangeProblem(static_cast<std::int32_t>(clamp(*most)),
                                           std::chrono::seconds(clamp(*within)));
        !problem.empty())
        return problem;
    if (!params.value("follow", json(false)).is_boolean())
        return "\"follow\" must be true or false";
    return std::nullopt;
}

// Parts of a second are kept: 1500 ms gives 1.5.
double InSeconds(std::chrono::milliseconds span) {
    return static_cast<double>(span.count()) / 1000.0;
}

// The restart policy in force, as the options that set it name its parts.
json PolicyJson(const RestartPolicy& policy) {
    // Each inner pair starts with a string, which makes the json library build an object here and
    // not an array of arrays. "give_up" is the one member that is no time and goes out as it is.
    return {{"good_run", InSeconds(policy.GoodRun)},
            {"restart_delay", InSeconds(policy.FirstBackoff)},
            {"restart_delay_max", InSeconds(policy.LongestBackoff)},
            {"give_up", policy.GiveUpEnds},
            {"give_up_window", InSeconds(policy.GiveUpWindow)}};
}

// The named channels, once their parameters have passed their check; `outdated` those that
// "outdated" names.
std::vector<std::int32_t> Named(const json& params, const ChannelSet& outdated = {}) {
    // The error is dropped because the method's check has already refused a bad list, and a
    // missing one where it is required. Should parsing fail all the same, the result is no
    // channel, not every channel.
    std::string error;
    return ChannelsParam(params, false, error, outdated).value_or(std::vector<std::int32_t>());
}

}  // namespace

// Each entry is a name, a check and a handler. Handle runs the check first and calls the handler
// only when it finds nothing wrong, so a handler may rely on the types and ranges its check
// proves. A null check means that the handler uses no parameters.
const ControlServer::Method ControlServer::Methods[] = {
    {protocol::Version, nullptr, &ControlServer::Version},
    {protocol::Status, AnyChannels, &ControlServer::Status},
    {protocol::StartAll, nullptr, &ControlServer::StartAll},
    {protocol::KillAll, nullptr, &ControlServer::KillAll},
    {protocol::List, nullptr, &ControlServer::List},
    {protocol::Stop, SomeChannels, &ControlServer::Stop},
    {protocol::Start, SomeChannels, &ControlServer::Start},
    {protocol::Restart, SomeChannels, &ControlServer::Restart},
    {protocol::RollingRestart, RollingParams, &ControlServer::RollingRestart},
    {protocol::AbortRollout, nullptr, &ControlServer::AbortRollout},
    {protocol::SetRestart, RestartSwitch, &ControlServer::SetRestart},
    {protocol::SetWatchdog, WatchdogSeconds, &ControlServer::SetWatchdog},
    {protocol::LogLines, LogParams, &ControlServer::LogLines},
    {protocol::Tail, TailParams, &ControlServer::Tail},
    {protocol::Reexec, nullptr, &ControlServer::Reexec},
};

// Compares whole names, case included, and gives a pointer into the static table, or null when
// there is no such method, which Handle turns into an error reply.
const ControlServer::Method* ControlServer::FindMethod(const std::string& name) {
    for (const Method& method : Methods)
        if (name == method.Name) return &method;
    return nullptr;
}

// Answers from the identity given at construction and does not touch the bank.
void ControlServer::Version(Request& request) {
    request.Succeed(
        {{"protocol", protocol::Revision}, {"program", Me.Program}, {"version", Me.Version}});
}

// RefreshTexts runs before any row is made, so that the rows show texts as of this request.
// "channels" and "counts" cover the channels asked for; the other members speak of the whole bank.
void ControlServer::Status(Request& request) {
    Pool.RefreshTexts(request.Now);
    const auto now = request.Now;
    auto channels = json::array();
    // Named gives each channel once, so this room is enough and the array never grows, which would
    // copy the rows already in it.
    channels.get_ref<json::array_t&>().reserve(ChannelCount);
    // A state gets an entry only when some row has it, so "counts" leaves out states that no
    // listed channel is in.
    std::map<ShownState, int> counts;
    for (std::int32_t channel : Named(request.Params, Pool.OutdatedChannels())) {
        const ChannelRow row = MakeChannelRow(Pool.Channel(channel), now);
        ++counts[row.State];
        channels.push_back(RowJson(row));
    }
    json countsJson = json::object();
    for (const auto& [state, count] : counts) countsJson[std::string(ShownWord(state))] = count;
    json restarts = json::object();
    for (char kind : Kinds) restarts[std::string(KindName(kind))] = Pool.RestartsSinceStart(kind);
    const auto watchdog = Pool.WatchdogAfter();
    const std::string other = Pool.OtherBank();
    // Twelve members follow. One more needs a higher number here, or the object outgrows its room
    // and copies every row.
    json result = ObjectOf(12);
    result["channels"] = std::move(channels);
    result["counts"] = std::move(countsJson);
    result["outdated"] = Pool.OutdatedChannels().count();
    result["rollout"] = RolloutJson(Pool.CurrentRollout());
    result["started"] = Pool.WorkerCount() > 0;
    result["stopping"] = Pool.KillPending();
    result["restart"] = Pool.RestartEnabled();
    // Null stands for a watchdog that is off, as it does in the parameters of the method that sets
    // it.
    result["watchdog"] = watchdog ? json(watchdog->count()) : json(nullptr);
    result["restarts_total"] = std::move(restarts);
    result["policy"] = PolicyJson(Pool.Policy());
    result["board"] = Pool.BoardName();
    result["other_bank"] = other.empty() ? json(nullptr) : json(other);
    request.Succeed(std::move(result));
}

// The common path of the commands answered at once. The log's last number is taken before the
// command runs, so "lines" holds what was logged from then on: with 41 before and two lines added,
// the reply carries 42 and 43. `result` brings the method's own members and is dropped when the
// bank refuses.
void ControlServer::Act(Request& request, const Command& command, json result) {
    const std::uint64_t before = Log.LastNumber();
    const Outcome outcome = Pool.Act(command, request.Now);
    if (!outcome) {
        request.Fail(protocol::Refused, outcome.Error);
        return;
    }
    result["lines"] = LogTexts(before);
    // Channels that could not start do not make the command a failure: the reply is a success that
    // lists them with their reasons.
    auto failed = json::array();
    for (const auto& [channel, why] : outcome.NotStarted)
        failed.push_back(json{{"channel", channel}, {"why", why}});
    result["failed"] = std::move(failed);
    request.Succeed(std::move(result));
}

void ControlServer::StartAll(Request& request) {
    // Read before Act, since starting the bank changes the count this looks at.
    const bool already = Pool.WorkerCount() > 0;
    Act(request, command::StartAll{true}, {{"already_started", already}});
}

// The reply waits for the end of the kill: this leaves a Pending in the client's Waits, and
// AnswerPending sends it later.
void ControlServer::KillAll(Request& request) {
    Client& client = request.From;
    // Tested before the bank is touched, so that a request turned away as busy has killed nothing.
    // A request without an id leaves no wait behind and is not limited.
    if (request.Answered && client.Waits.size() >= MostWaitingReplies) {
        request.Fail(protocol::Busy, "too many requests of this client wait for the bank already");
        return;
    }
    const std::uint64_t before = Log.LastNumber();
    // Taken before Act, so that a kill which finishes inside Act counts too: with 4 here and 5
    // afterwards, the wait is over.
    const std::uint64_t kills = Pool.KillsFinished();
    if (const Outcome outcome = Pool.Act(command::KillAll{}, request.Now); !outcome) {
        request.Fail(protocol::Refused, outcome.Error);
        return;
    }
    // Answered once every worker has ended and the board is empty.
    if (request.Answered)
        client.Waits.push_back(
            {Pending::Until::KillDone, request.Id, before, {}, {{"ended", true}}, kills});
    // The kill may be over already, its signal sent before the wait was there to hear it; asking
    // now keeps such a reply from waiting for a later event.
    AnswerPending();
}

// Adds no member of its own: the reply is the "lines" and "failed" that Act puts in.
void ControlServer::List(Request& request) { Act(request, command::ListState{}, json::object()); }

void ControlServer::TellWhoAsked(const Request& request, const std::string& what) {
    Log.Append(wording::AskedBy(what, request.From.User, request.From.Pid));
}

void ControlServer::Stop(Request& request) {
    const auto named = Named(request.Params, Pool.OutdatedChannels());
    // Logged before Act marks its place in the log, so this line reaches the log's followers but
    // is not among the reply's "lines".
    TellWhoAsked(request, "stop " + NameChannels(SetOf(named)));
    // The resolved numbers go back to the client, which learns from them what a range or
    // "outdated" came to.
    Act(request, command::Stop{named}, {{"channels", named}});
}

void ControlServer::Start(Request& request) {
    const auto named = Named(request.Params, Pool.OutdatedChannels());
    TellWhoAsked(request, "start " + NameChannels(SetOf(named)));
    Act(request, command::Start{named}, {{"channels", named}});
}

// Goes the way of KillAll: the limit on waits first, then the command, then a Pending that ends
// once no named channel is stopping or has a restart outstanding.
void ControlServer::Restart(Request& request) {
    Client& client = request.From;
    if (request.Answered && client.Waits.size() >= MostWaitingReplies) {
        request.Fail(protocol::Busy, "too many requests of this client wait for the bank already");
        return;
    }
    const auto named = Named(request.Params, Pool.OutdatedChannels());
    TellWhoAsked(request, "restart " + NameChannels(SetOf(named)));
    const std::uint64_t before = Log.LastNumber();
    if (const Outcome outcome = Pool.Act(command::Restart{named}, request.Now); !outcome) {
        request.Fail(protocol::Refused, outcome.Error);
        return;
    }
    // Answered once each channel has its new worker, or could not have it.
    if (request.Answered)
        client.Waits.push_back(
            {Pending::Until::Restarted, request.Id, before, named, {{"channels", named}}});
    // Some or all of the restarts may be settled by now, and no further event need come for them.
    AnswerPending();
}

void ControlServer::RollingRestart(Request& request) {
    RolloutRequest asked;
    asked.Channels = Named(request.Params, Pool.OutdatedChannels());
    // RollingParams has proved both numbers to be whole and in range, so the casts lose nothing.
    asked.MostDown = static_cast<std::int32_t>(request.Params.value("max_down", DefaultMostDown));
    asked.ReadyWithin = std::chrono::seconds(
        request.Params.value("ready_within", static_cast<long long>(DefaultReadyWithin.count())));
    asked.AskedBy = wording::Asker(request.From.User, request.From.Pid);
    // "outdated" when none is: nothing to renew, and nothing wrong.
    if (asked.Channels.empty()) {
        // Has the members of the usual reply, with "nothing" added so that a client can tell this
        // from a rollout begun.
        request.Succeed({{"rollout", nullptr}, {"lines", json::array()}, {"nothing", true}});
        return;
    }
    const std::uint64_t before = Log.LastNumber();
    if (const Outcome outcome = Pool.Act(command::RollingRestart{asked}, request.Now); !outcome) {
        request.Fail(protocol::Refused, outcome.Error);
        return;
    }
    // The reply is queued before following is switched on, so a client that starts to follow gets
    // it ahead of the first notice. Without "follow", an earlier following by this client ends
    // here.
    request.Succeed({{"rollout", RolloutJson(Pool.CurrentRollout())}, {"lines", LogTexts(before)}});
    // Its progress follows as notices, the last once it is over.
    request.From.FollowsRollout = request.Params.value("follow", json(false)).get<bool>();
}

// Does not wait for anything: the reply shows the rollout as it stands right after the command.
void ControlServer::AbortRollout(Request& request) {
    const std::uint64_t before = Log.LastNumber();
    if (const Outcome outcome =
            Pool.Act(command::AbortRollout{wording::Asker(request.From.User, request.From.Pid)},
                     request.Now);
        !outcome) {
        request.Fail(protocol::Refused, outcome.Error);
        return;
    }
    request.Succeed({{"rollout", RolloutJson(Pool.CurrentRollout())}, {"lines", LogTexts(before)}});
}

void ControlServer::SetRestart(Request& request) {
    const bool on = request.Params["on"].get<bool>();
    Act(request, command::SetRestart{on}, {{"restart", on}});
}

void ControlServer::SetWatchdog(Request& request) {
    const json seconds = request.Params.value("seconds", json());
    // Left without a value, this tells the bank to switch the watchdog off; `seconds`, then null,
    // is echoed as it is.
    std::optional<std::chrono::seconds> after;
    if (seconds.is_number_integer()) after = std::chrono::seconds(seconds.get<long long>());
    Act(request, command::SetWatchdog{after}, {{"watchdog", seconds}});
}

void ControlServer::LogLines(Request& request) {
    const auto last = request.Params.value("last", json(10)).get<long long>();
    // The smaller number is picked in long long, before the conversion, so a huge "last" simply
    // means everything kept.
    const auto lines =
        Log.Last(static_cast<std::size_t>(std::min<long long>(last, LogHistory::Kept)));
    // Following starts from the newest line, even when "last" asked for fewer than there are.
    // FollowLog sends only later numbers, so nothing is repeated or left out between the reply and
    // the first notice.
    request.From.LogSent = Log.LastNumber();
    request.From.Following = request.Params.value("follow", json(false)).get<bool>();
    request.Succeed({{"lines", LogLinesJson(lines)}, {"following", request.From.Following}});
}

void ControlServer::Tail(Request& request) {
    const auto channel = request.Params["channel"].get<std::int32_t>();
    const auto last = request.Params.value("last", json(10)).get<long long>();
    const OutputRing& ring = Pool.Output(channel);
    const auto lines =
        ring.Last(static_cast<std::size_t>(std::min<long long>(last, OutputRing::MostLines)));
    Client& client = request.From;
    // The same hand-over as for the log: FollowOutput skips numbers up to this one.
    client.TailSent = ring.LastNumber();
    if (request.Params.value("follow", json(false)).get<bool>()) {
        // A client tails one channel at a time; a new one takes the place of the old, and a tail
        // without "follow" ends it.
        client.Tailing = channel;
    } else {
        client.Tailing.reset();
    }
    json result = ObjectOf(4);
    result["channel"] = channel;
    // Plain: the lines' texts without their times, half the bytes to write and read, and
    // written without a serializer's check of every byte, which they need not.
    if (request.Params.value("plain", json(false)).get<bool>()) {
        // Plain lines carry no numbers, so the reply gives that of the first. With no lines it is
        // the number the next one will get: 8 when the last was 7.
        result["first"] = lines.empty() ? ring.LastNumber() + 1 : lines.front().Number;
        result["following"] = client.Tailing.has_value();
        // This must stay the last member, and empty: SucceedWithElements finds its place by
        // counting back from the end of the written reply.
        result["lines"] = json::array();
        request.SucceedWithElements(std::move(result), PlainLinesText(lines));
        return;
    }
    result["lines"] = OutputLinesJson(lines, request.Now);
    result["following"] = client.Tailing.has_value();
    request.Succeed(std::move(result));
}

void ControlServer::Reexec(Request& request) {
    if (!RunAnewHook) {
        request.Fail(protocol::Refused,
                     Me.Program +
                         " cannot run its program anew; corvaned can, and Corvane "
                         "--no-window, which runs corvaned");
        return;
    }
    // Logged before the hook is called, because code below the call runs only when running anew
    // has failed.
    TellWhoAsked(request, "reexec");
    // Hands over what the next program needs to answer this client: the descriptor, the id, and
    // who asked. The id goes as JSON text, which keeps the number 7 and the string "7" apart; an
    // empty one means that no reply is wanted.
    const std::string why = RunAnewHook({request.From.Connection.Get(),
                                         request.Answered ? request.Id.dump() : std::string(),
                                         request.From.User, request.From.Pid});
    Log.Append(wording::ReexecFailed(why));
    request.Fail(protocol::Refused, why);
}
