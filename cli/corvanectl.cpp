// corvanectl: operates a running manager through its control socket: the state of every
// channel, the window's commands, the restart policy and the watchdog, the log, a wait for
// deploy scripts and the manager's figures for Prometheus.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "board/ChannelPlan.h"
#include "board/Printable.h"
#include "board/Unitsharedmem.h"
#include "cli/MetricsFile.h"
#include "control/ControlPath.h"
#include "control/Protocol.h"
#include "core/ChannelList.h"
#include "core/ChannelRow.h"
#include "core/ChannelStates.h"
#include "core/ChannelTable.h"
#include "core/Wording.h"
#include "platform/descriptors.h"
#include "platform/local_socket.h"
#include "platform/poll.h"
#include "platform/signals.h"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* Program = "corvanectl";

// The exit statuses, as the manual page lists them.
enum ExitStatus { Ok = 0, Failed = 1, Usage = 2, NotRunning = 3 };

// How long a reply may take: kill-all waits for every worker to end, a stopped one included.
constexpr auto ReplyWait = 30s;
// A reexec: the new program is tried (within 20 s), then runs, and takes the bank over.
constexpr auto ReexecWait = 90s;
// How deep a reply's arrays and objects may nest: the manager's go three deep. Deeper is not a
// manager's, and is refused before it is parsed, so that no shape of reply can exhaust the stack.
constexpr int DeepestReply = 64;
// The longest line a manager may send: a status of every channel is some 100 KiB.
constexpr std::size_t LongestReply = 16 * 1024 * 1024;

// A failure that ends the program with `Status`, after its message on standard error.
struct Failure {
    int Status;
    std::string Message;
};

[[noreturn]] void Fail(int status, std::string message) {
    throw Failure{status, std::move(message)};
}

// A stop request (SIGTERM, SIGINT, SIGHUP) that came while a reply was awaited.
struct StopRequested {};

// Set when standard output was closed as the program started: nothing can be written then.
bool OutputClosed = false;
// The board of the bank to operate, whose manager's socket is looked for (--board).
std::string BoardOfBank;

// Writes to standard output; a reader that went away ends the program quietly.
void Print(const std::string& text) {
    if (OutputClosed) Fail(Failed, "cannot write the output: standard output is closed");
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return;
    if (errno == EPIPE) throw Failure{Failed, {}};
    Fail(Failed, std::string("cannot write the output: ") + std::strerror(errno));
}

// The stop requests (SIGTERM, SIGINT, SIGHUP), held by the verbs that run until asked to end.
class StopRequests {
public:
    StopRequests() {
        if (auto error = signals_.Hold(platform::StopSignals::Requests::Stop);
            error || (error = signals_.Open()))
            Fail(Failed, "cannot hold stop requests: " + error.message());
    }
    int Fd() const { return signals_.Fd(); }
    // Waits for `period`; true when a stop request came meanwhile.
    bool ComeWithin(Clock::duration period) {
        std::error_code error;
        const int signal = signals_.WaitFor(
            std::chrono::ceil<std::chrono::milliseconds>(std::max<Clock::duration>(period, 0s)),
            error);
        return !error && signal != 0;
    }

private:
    platform::StopSignals signals_;
};

// What a manager sent, read with care: it may be any program that listens at the path.
const json& Field(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

std::string Text(const json& value, const std::string& otherwise = "-") {
    return value.is_string() ? value.get<std::string>() : otherwise;
}

long long Whole(const json& value, long long otherwise = 0) {
    return value.is_number_integer() ? value.get<long long>() : otherwise;
}

const json& Lines(const json& result) {
    static const json none = json::array();
    const json& lines = Field(result, "lines");
    return lines.is_array() ? lines : none;
}

// How deep the arrays and objects of the JSON text `line` nest, strings aside; counted only up to
// past `most`.
int NestingDepth(const std::string& line, int most) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : line) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > most) break;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// A connection to the manager, one request at a time.
class Manager {
public:
    // A stop request while a reply is awaited ends the wait (StopRequested).
    int StopFd = -1;

    // Connects to the first place where a manager answers, each tried until `until` at the
    // latest (a manager that is stopped leaves a connection waiting); false, with `tried`
    // saying what was found at each, when none does. A stop request ends the wait.
    bool Connect(const std::optional<std::string>& given, std::string& tried,
                 Clock::time_point until) {
        tried.clear();
        for (const ControlPlace& place : ClientControlPlaces(given, BoardOfBank)) {
            if (!tried.empty()) tried += "; ";
            // A folder that others may enter may hold anybody's socket: not asked.
            if (!place.PrivateFolder.empty())
                if (auto problem = PrivateFolderProblem(place.PrivateFolder)) {
                    tried += place.Path + " (refused: " + *problem + ")";
                    continue;
                }
            std::error_code error;
            auto connection = platform::ConnectLocal(
                place.Path, std::min(until, Clock::now() + ReplyWait), StopFd, error);
            if (error == std::errc::operation_canceled) throw StopRequested{};
            if (!error) {
                connection_ = std::move(connection);
                path_ = place.Path;
                buffer_.clear();
                return true;
            }
            tried += place.Path + " (" +
                     (error == std::errc::timed_out
                          ? std::string("a manager listens there, but takes no connection")
                          : WhyNobodyAnswers(place.Path, error)) +
                     ")";
        }
        return false;
    }
    void ConnectOrFail(const std::optional<std::string>& given) {
        std::string tried;
        if (!Connect(given, tried, Clock::now() + ReplyWait))
            Fail(Failed, "no manager answers at " + tried);
    }
    bool Connected() const { return static_cast<bool>(connection_); }
    void Disconnect() { connection_.Reset(); }
    const std::string& Path() const { return path_; }

    // Asks `method` and returns its result, an object. A manager's refusal of the request's
    // parameters is bad usage; any other failure, or no answer within `bound`, is a failure.
    // `boundWords` names the bound in the failure's words, when it is the caller's own.
    json Ask(const std::string& method, json params = json::object(),
             Clock::duration bound = ReplyWait, const std::string& boundWords = "") {
        const json request = {{"jsonrpc", "2.0"},
                              {"id", ++lastId_},
                              {"method", method},
                              {"params", std::move(params)}};
        const auto until = Clock::now() + bound;
        if (auto error = platform::SendAll(connection_.Get(), request.dump() + "\n")) {
            // A manager that refuses this user, or has too many clients, says why and closes:
            // its word is worth more than the broken pipe.
            while (auto line = NextLine(std::min(until, Clock::now() + 1s), true))
                Refusal(Parsed(*line));
            Fail(Failed, "cannot ask the manager at " + path_ + ": " + error.message());
        }
        for (;;) {
            const auto line = NextLine(until);
            if (!line) {
                const bool acts = method != protocol::Status && method != protocol::LogLines &&
                                  method != protocol::Version;
                const std::string within =
                    boundWords.empty()
                        ? std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count()) +
                              " s"
                        : boundWords;
                Fail(Failed, "no answer from the manager at " + path_ + " within " + within +
                                 (acts ? "; it may still carry out the request" : ""));
            }
            const json reply = Parsed(*line);
            Refusal(reply);
            // Log lines a follower is sent come without an id; they are not the answer.
            if (Field(reply, "id") != lastId_) continue;
            const json& error = Field(reply, "error");
            if (error.is_object()) {
                const std::string message =
                    Printable(Text(Field(error, "message"), "(no message)"));
                if (Whole(Field(error, "code")) == protocol::NotAllowed)
                    Fail(Failed, path_ + ": " + message);
                Fail(Whole(Field(error, "code")) == protocol::InvalidParams ? Usage : Failed,
                     message);
            }
            const json& result = Field(reply, "result");
            if (!result.is_object() || Field(reply, "jsonrpc") != "2.0")
                Fail(Failed, "what answers at " + path_ +
                                 " is not a Corvane manager: its reply to " + method +
                                 " is not one");
            return result;
        }
    }

    // The next line the manager sends, waiting until `until`; nothing then. The manager
    // closing the connection is a failure, or with `endOnClose` nothing more; a stop request,
    // when StopFd is set, ends the wait.
    std::optional<std::string> NextLine(Clock::time_point until, bool endOnClose = false) {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (buffer_.size() > LongestReply)
                Fail(Failed, "what answers at " + path_ + " sends a line of over " +
                                 std::to_string(LongestReply >> 20) +
                                 " MiB: not a Corvane manager");
            if (Clock::now() >= until) return std::nullopt;
            std::vector<platform::PollEntry> entries{{connection_.Get()}};
            if (StopFd >= 0) entries.push_back({StopFd});
            if (auto error = platform::Poll(entries, until))
                Fail(Failed, "cannot wait for the manager: " + error.message());
            if (StopFd >= 0 && entries[1].Ready) throw StopRequested{};
            if (!entries[0].Ready) continue;
            char chunk[65536];
            std::error_code error;
            const std::size_t got =
                platform::ReceiveSome(connection_.Get(), chunk, sizeof chunk, error);
            if ((error || got == 0) && endOnClose) return std::nullopt;
            if (error || got == 0)
                Fail(Failed, "the manager at " + path_ + " closed the connection" +
                                 (error ? ": " + error.message() : std::string()));
            buffer_.append(chunk, got);
        }
    }

    // A line the manager sent, as JSON (discarded when it is none); one that nests deeper than
    // any manager's reply is refused before it is parsed.
    json Parsed(const std::string& line) const {
        if (NestingDepth(line, DeepestReply) > DeepestReply)
            Fail(Failed, "what answers at " + path_ + " sends a reply nested over " +
                             std::to_string(DeepestReply) + " deep: not a Corvane manager");
        return json::parse(line, nullptr, false);
    }

private:
    // A reply without an id that is an error is the manager's word on the connection itself.
    void Refusal(const json& reply) const {
        const json& error = Field(reply, "error");
        if (!Field(reply, "id").is_null() || !error.is_object()) return;
        Fail(Failed, path_ + ": " + Printable(Text(Field(error, "message"), "(no message)")));
    }

    platform::UniqueFd connection_;
    std::string path_;
    std::string buffer_;
    long long lastId_ = 0;
};

// A channel list from the command line, checked here so that a typing error is usage, whether
// or not a manager runs. Every channel is "all"; an empty list names none.
std::string CheckedChannels(const std::string& text) {
    std::string error;
    if (text.empty()) Fail(Usage, "an empty channel list names no channel");
    if (!ParseChannelList(text, error)) Fail(Usage, error);
    return text;
}

// The manager's log lines that a request made.
void PrintLines(const json& result) {
    std::string out;
    for (const json& line : Lines(result))
        if (line.is_string()) out += Printable(line.get<std::string>()) + "\n";
    Print(out);
}

// A start that could not start some channels' workers failed, though it started the others:
// each is named, with why.
void FailOnNotStarted(const json& result) {
    const json& failed = Field(result, "failed");
    if (!failed.is_array() || failed.empty()) return;
    std::string named;
    for (const json& one : failed) {
        if (!named.empty()) named += "; ";
        named += std::to_string(Whole(Field(one, "channel"), -1)) + ": " +
                 Printable(Text(Field(one, "why"), "(no reason)"));
    }
    Fail(Failed, std::to_string(failed.size()) + " channel" + (failed.size() == 1 ? "" : "s") +
                     " could not be started: " + named);
}

std::string Duration(const json& seconds) {
    if (!seconds.is_number_integer()) return "-";
    return wording::Duration(std::chrono::seconds(seconds.get<long long>()));
}

// The states in the order the counts give them.
std::vector<std::string> StateWords() {
    std::vector<std::string> words;
    for (ShownState state : ShownStates) words.emplace_back(ShownWord(state));
    return words;
}

// A status as the manager gives it: its channels, each an object; anything else is not one.
const json& ChannelsOf(const json& status, const std::string& path) {
    const json& channels = Field(status, "channels");
    if (!channels.is_array() ||
        !std::all_of(channels.begin(), channels.end(), [](const json& c) { return c.is_object(); }))
        Fail(Failed,
             "what answers at " + path + " is not a Corvane manager: its status has no channels");
    return channels;
}

bool AllRunning(const json& channels) {
    return std::all_of(channels.begin(), channels.end(),
                       [](const json& channel) { return Field(channel, "state") == "running"; });
}

// "200 channels: 198 running, 2 given up"
std::string CountsLine(const json& channels) {
    std::map<std::string, long long> counts;
    for (const json& channel : channels) ++counts[Text(Field(channel, "state"), "?")];
    std::string line =
        std::to_string(channels.size()) + (channels.size() == 1 ? " channel:" : " channels:");
    const char* separator = " ";
    for (const std::string& word : StateWords()) {
        if (counts[word] == 0) continue;
        line += separator + std::to_string(counts[word]) + " " + word;
        separator = ", ";
    }
    return line + "\n";
}

// A number of seconds the manager gave, as the options take it: "10 s", "0.5 s".
std::string SecondsText(const json& seconds) {
    if (!seconds.is_number()) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds.get<double>());
    return text;
}

// The restart policy and the watchdog in force, above the table.
std::string PolicyLine(const json& status) {
    const json& policy = Field(status, "policy");
    const json& watchdog = Field(status, "watchdog");
    std::string line = "restart " + std::string(Field(status, "restart") == true ? "on" : "off");
    if (policy.is_object())
        line += ": at once after a good run of " + SecondsText(Field(policy, "good_run")) +
                "; after a quick end " + SecondsText(Field(policy, "restart_delay")) +
                ", doubling to " + SecondsText(Field(policy, "restart_delay_max")) +
                "; given up after " + std::to_string(Whole(Field(policy, "give_up"))) +
                " quick ends in " + SecondsText(Field(policy, "give_up_window"));
    line += ". watchdog " +
            (watchdog.is_number_integer() ? SecondsText(watchdog) : std::string("off")) + "\n";
    return line;
}

std::string StatusTable(const json& status, const json& channels) {
    std::string out = PolicyLine(status);
    char row[512];
    std::snprintf(row, sizeof row, "%-7s %-4s %-15s %-8s %-12s %8s  %-24s %s\n", "CHANNEL", "KIND",
                  "STATE", "PID", "UP", "RESTARTS", "LAST END", "TEXT");
    out += row;
    for (const json& channel : channels) {
        const json& end = Field(channel, "last_end");
        std::string lastEnd = "-";
        if (end.is_object())
            lastEnd =
                Text(Field(end, "words")) + ", " + Duration(Field(end, "seconds_ago")) + " ago";
        const std::string text =
            Field(channel, "busy") == true ? BusySlot : Printable(Text(Field(channel, "text"), ""));
        const json& pid = Field(channel, "pid");
        std::snprintf(row, sizeof row, "%7lld %-4s %-15s %-8s %-12s %8lld  %-24s ",
                      Whole(Field(channel, "channel"), -1),
                      Printable(Text(Field(channel, "kind"))).c_str(),
                      Printable(Text(Field(channel, "state"))).c_str(),
                      pid.is_number_integer() ? pid.dump().c_str() : "-",
                      Duration(Field(channel, "up_seconds")).c_str(),
                      Whole(Field(channel, "restarts")), Printable(lastEnd).c_str());
        out += row + text + "\n";
    }
    return out + CountsLine(channels);
}

int RunStatus(Manager& manager, const std::string& channels, bool asJson) {
    const json status = manager.Ask(protocol::Status, {{"channels", channels}});
    const json& listed = ChannelsOf(status, manager.Path());
    Print(asJson ? EscapeC1(status.dump(-1, ' ', false, json::error_handler_t::replace)) + "\n"
                 : StatusTable(status, listed));
    return AllRunning(listed) ? Ok : NotRunning;
}

// Asks `method` with `params` and prints the lines of its reply, each as `shown` gives it; with
// "follow" in `params`, then the lines the manager sends as notifications of the same method, until
// a stop request.
int PrintLinesFollowing(Manager& manager, const std::optional<std::string>& given,
                        const char* method, const json& params,
                        const std::function<std::string(const json&)>& shown) {
    const bool follow = Field(params, "follow") == true;
    std::optional<StopRequests> stop;
    if (follow) stop.emplace();
    // The number of the last line printed: lines asked for again after a reconnection that
    // were printed before are not printed twice.
    std::optional<long long> printed;
    auto print = [&shown, &printed](const json& lines) {
        std::string out;
        if (!lines.is_array()) return;
        // A manager whose numbers are behind the ones printed is another one, started anew.
        if (printed && !lines.empty() && Whole(Field(lines.back(), "number")) < *printed)
            printed.reset();
        for (const json& line : lines) {
            const long long number = Whole(Field(line, "number"));
            if (printed && number <= *printed) continue;
            printed = number;
            out += shown(line);
        }
        Print(out);
    };
    print(Lines(manager.Ask(method, params)));
    if (!follow) return Ok;
    manager.StopFd = stop->Fd();
    try {
        for (;;) {
            if (const auto line = manager.NextLine(Clock::time_point::max(), true)) {
                const json notice = manager.Parsed(*line);
                if (Field(notice, "method") == method)
                    print(Field(Field(notice, "params"), "lines"));
                continue;
            }
            // Closed: the manager ran its program anew (corvanectl reexec), whose line numbers go
            // on from the old one's, or it went. Followed again where it answers, with the lines
            // that came meanwhile.
            manager.Disconnect();
            std::string tried;
            if (!manager.Connect(given, tried, Clock::now() + ReplyWait))
                Fail(Failed, "the manager closed the connection, and none answers at " + tried);
            json again = params;
            again["last"] = printed ? 1000 : 0;
            print(Lines(manager.Ask(method, again)));
        }
    } catch (const StopRequested&) {
        return Ok;
    }
}

int RunLog(Manager& manager, const std::optional<std::string>& given, int last, bool follow) {
    return PrintLinesFollowing(manager, given, protocol::LogLines,
                               {{"last", last}, {"follow", follow}}, [](const json& line) {
                                   return Printable(Text(Field(line, "time"), "")) + "  " +
                                          Printable(Text(Field(line, "text"), "")) + "\n";
                               });
}

// A channel's output, as the manager sends it: escaped already; a control character that came
// all the same is escaped here, so that no worker can reach the terminal.
std::string OutputText(const json& line) {
    std::string text = Text(Field(line, "text"), "");
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        text = Printable(text);
    if (Field(line, "cut") == true) text += " [cut]";
    return text + "\n";
}

// The channel's last `last` lines of output, and with `follow` its lines as they come, across
// its workers' restarts, until a stop signal.
int RunTail(Manager& manager, const std::optional<std::string>& given, int channel, int last,
            bool follow) {
    return PrintLinesFollowing(manager, given, protocol::Tail,
                               {{"channel", channel}, {"last", last}, {"follow", follow}},
                               OutputText);
}

// The channels of `listed` that do not run, for the operator: "5 (given up), 37 (stuck)".
std::string NotRunningList(const json& listed) {
    std::string list;
    int shown = 0, more = 0;
    for (const json& channel : listed) {
        if (Field(channel, "state") == "running") continue;
        if (shown == 10) {
            ++more;
            continue;
        }
        if (shown++ > 0) list += ", ";
        list += std::to_string(Whole(Field(channel, "channel"), -1)) + " (" +
                Printable(Text(Field(channel, "state"))) + ")";
    }
    if (more > 0) list += " and " + std::to_string(more) + " more";
    return list;
}

int RunWait(const std::optional<std::string>& given, const std::string& channels,
            std::optional<double> timeout) {
    StopRequests stop;
    const auto started = Clock::now();
    const auto until = timeout ? started + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(*timeout))
                               : Clock::time_point::max();
    Manager manager;
    manager.StopFd = stop.Fd();
    std::optional<json> last;
    std::string why;
    // The timeout as it was given, for the words of a wait that ran out.
    std::string timeoutWords;
    if (timeout) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", *timeout);
        timeoutWords = std::string("the timeout of ") + text + " s";
    }
    try {
        for (;;) {
            // Each try has until the timeout, and at least a moment: a timeout of 0 asks once.
            const auto tryUntil = std::max(until, Clock::now() + 1s);
            // A manager that is not there yet (the service still starting) is waited for too.
            std::string tried;
            if (!manager.Connected() && !manager.Connect(given, tried, tryUntil))
                why = "no manager answers at " + tried;
            if (manager.Connected()) {
                try {
                    const bool timeoutFirst = tryUntil - Clock::now() < ReplyWait;
                    const json status =
                        manager.Ask(protocol::Status, {{"channels", channels}},
                                    std::min<Clock::duration>(ReplyWait, tryUntil - Clock::now()),
                                    timeoutFirst ? timeoutWords : std::string());
                    last = ChannelsOf(status, manager.Path());
                    if (AllRunning(*last)) return Ok;
                } catch (const Failure& failure) {
                    if (failure.Status == Usage) throw;
                    manager.Disconnect();
                    why = failure.Message;
                }
            }
            if (Clock::now() >= until) break;
            if (stop.ComeWithin(std::min<Clock::duration>(500ms, until - Clock::now()))) break;
        }
    } catch (const StopRequested&) {
    }
    if (!last) Fail(Failed, why.empty() ? "no manager answered" : why);
    Fail(NotRunning, "channels that do not run: " + NotRunningList(*last));
}

// The manager's figures in Prometheus' text format. Every kind and state is given, zeros too,
// so that a series never vanishes; with no manager only corvane_manager_up, 0.
std::string MetricsText(const std::optional<json>& status) {
    std::string out =
        "# HELP corvane_manager_up Whether a manager answered on its control socket.\n"
        "# TYPE corvane_manager_up gauge\n"
        "corvane_manager_up " +
        std::string(status ? "1" : "0") + "\n";
    if (!status) return out;
    std::map<std::pair<std::string, std::string>, long long> counts;
    for (const json& channel : Field(*status, "channels"))
        ++counts[{Text(Field(channel, "kind")), Text(Field(channel, "state"))}];
    auto label = [](std::string word) {
        std::replace(word.begin(), word.end(), ' ', '_');
        return word;
    };
    out +=
        "# HELP corvane_manager_channels Channels by kind and by state, as the manager has them.\n"
        "# TYPE corvane_manager_channels gauge\n";
    for (char kind : Kinds)
        for (const std::string& state : StateWords())
            out += "corvane_manager_channels{kind=\"" + std::string(KindName(kind)) +
                   "\",state=\"" + label(state) + "\"} " +
                   std::to_string(counts[{std::string(KindName(kind)), state}]) + "\n";
    out +=
        "# HELP corvane_manager_restarts_total Workers restarted since the manager started.\n"
        "# TYPE corvane_manager_restarts_total counter\n";
    for (char kind : Kinds)
        out += "corvane_manager_restarts_total{kind=\"" + std::string(KindName(kind)) + "\"} " +
               std::to_string(Whole(
                   Field(Field(*status, "restarts_total"), std::string(KindName(kind)).c_str()))) +
               "\n";
    out +=
        "# HELP corvane_manager_channels_given_up Channels given up after ending too often; "
        "each waits for the operator.\n"
        "# TYPE corvane_manager_channels_given_up gauge\n";
    for (char kind : Kinds)
        out += "corvane_manager_channels_given_up{kind=\"" + std::string(KindName(kind)) + "\"} " +
               std::to_string(counts[{std::string(KindName(kind)), "given up"}]) + "\n";
    return out;
}

int RunMetrics(const std::optional<std::string>& given, const std::optional<std::string>& path,
               std::optional<double> every) {
    Manager manager;
    std::string lastProblem;
    // The status, or nothing when no manager answers; each new reason is said once.
    auto look = [&]() -> std::optional<json> {
        std::string problem, tried;
        if (!manager.Connected() && !manager.Connect(given, tried, Clock::now() + ReplyWait))
            problem = "no manager answers at " + tried;
        if (problem.empty()) {
            try {
                json status = manager.Ask(protocol::Status);
                ChannelsOf(status, manager.Path());
                return status;
            } catch (const Failure& failure) {
                manager.Disconnect();
                problem = failure.Message;
            }
        }
        if (problem != lastProblem)
            std::fprintf(stderr, "%s: %s; corvane_manager_up is 0\n", Program, problem.c_str());
        lastProblem = problem;
        return std::nullopt;
    };
    if (!path) {
        Print(MetricsText(look()));
        return Ok;
    }
    MetricsFile file(*path);
    auto tell = [](const std::optional<std::string>& problem) {
        if (problem) std::fprintf(stderr, "%s: %s\n", Program, problem->c_str());
        return problem.has_value();
    };
    if (tell(file.Check())) return Failed;
    if (!every) return tell(file.Write(MetricsText(look()))) ? Failed : Ok;
    StopRequests stop;
    manager.StopFd = stop.Fd();
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*every));
    auto next = Clock::now();
    try {
        for (;;) {
            if (tell(file.Write(MetricsText(look())))) {
                tell(file.RemoveWritten());
                return Failed;
            }
            next = std::max(next + period, Clock::now());
            if (stop.ComeWithin(next - Clock::now())) break;
        }
    } catch (const StopRequested&) {
    }
    // No figures is better than stale ones.
    tell(file.RemoveWritten());
    return Ok;
}

// A number of seconds: a Range alone lets "nan" through, since it compares false either way.
const CLI::Validator FiniteSeconds(
    [](const std::string& text) {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value))
            return std::string("not a number of seconds: ") + text;
        return std::string();
    },
    "", "finite");

struct Options {
    std::optional<std::string> control;
    std::optional<std::string> board;
    std::vector<std::string> channels;
    bool json = false;
    std::vector<std::string> switchOrChannels;
    std::string watchdog;
    int last = 10;
    bool follow = false;
    int channel = 0;
    std::optional<double> timeout;
    std::optional<std::string> metricsFile;
    std::optional<double> every;
};

// Several channel lists, as several arguments (`stop 5 7 100-109`), are one list; none is all.
std::string ChannelArguments(const std::vector<std::string>& lists) {
    if (lists.empty()) return "all";
    std::string joined;
    for (const std::string& list : lists) {
        CheckedChannels(list);
        joined += (joined.empty() ? "" : ",") + list;
    }
    return joined;
}

// Has the manager run its program anew, and says which program took the bank over, from which,
// with how many workers; the answer comes from the new program, over the same connection, or
// from the old one with why it goes on.
int RunReexec(Manager& manager) {
    const json result = manager.Ask(protocol::Reexec, json::object(), ReexecWait);
    const json& before = Field(result, "before");
    Print(Printable(Text(Field(result, "program"))) + " " +
          Printable(Text(Field(result, "version"))) + " took over from " +
          Printable(Text(Field(before, "program"))) + " " +
          Printable(Text(Field(before, "version"))) + ", with " +
          std::to_string(Whole(Field(result, "workers"))) + " workers\n");
    const json& lost = Field(result, "lost");
    if (!lost.is_array() || lost.empty()) return Ok;
    std::string why;
    for (const json& line : lost) why += "\n  " + Printable(Text(line, ""));
    Fail(Failed, std::to_string(lost.size()) + " could not be taken over:" + why);
}

// What the verbs do; CLI11 reads their words and options.
int Run(CLI::App& app, const Options& options) {
    const std::string verb = app.get_subcommands().front()->get_name();
    if (verb == "wait")
        return RunWait(options.control, ChannelArguments(options.channels), options.timeout);
    if (verb == "metrics") return RunMetrics(options.control, options.metricsFile, options.every);

    std::optional<std::string> channels;
    if (verb == "status" || verb == "stop" || verb == "start")
        channels = ChannelArguments(options.channels);
    std::optional<json> watchdog;
    if (verb == "watchdog") {
        if (options.watchdog == "off") {
            watchdog = nullptr;
        } else {
            const char* text = options.watchdog.c_str();
            char* end = nullptr;
            errno = 0;
            const long seconds = std::strtol(text, &end, 10);
            if (*text == '\0' || *end != '\0' || errno != 0 || seconds < ShortestWatchdog.count() ||
                seconds > 86400)
                Fail(Usage, "watchdog takes SECONDS (" + std::to_string(ShortestWatchdog.count()) +
                                " to 86400) or off, not '" + options.watchdog + "'");
            watchdog = seconds;
        }
    }
    const auto& restartWords = options.switchOrChannels;
    const bool restartSwitch = verb == "restart" && restartWords.size() == 1 &&
                               (restartWords.front() == "on" || restartWords.front() == "off");
    if (verb == "restart" && !restartSwitch) {
        for (const std::string& word : restartWords)
            if (word == "on" || word == "off")
                Fail(Usage, "restart takes on or off alone, or channels");
        channels = ChannelArguments(restartWords);
    }

    Manager manager;
    manager.ConnectOrFail(options.control);
    if (verb == "status") return RunStatus(manager, *channels, options.json);
    if (verb == "log") return RunLog(manager, options.control, options.last, options.follow);
    if (verb == "tail")
        return RunTail(manager, options.control, options.channel, options.last, options.follow);
    if (verb == "start-all") {
        const json result = manager.Ask(protocol::StartAll);
        PrintLines(result);
        FailOnNotStarted(result);
    } else if (verb == "kill-all") {
        PrintLines(manager.Ask(protocol::KillAll));
    } else if (verb == "list") {
        PrintLines(manager.Ask(protocol::List));
    } else if (verb == "stop" || verb == "start" || verb == "restart") {
        if (restartSwitch) {
            const bool on = restartWords.front() == "on";
            manager.Ask(protocol::SetRestart, {{"on", on}});
            Print(std::string("restart is ") + (on ? "on" : "off") + "\n");
        } else {
            const char* method = verb == "stop"    ? protocol::Stop
                                 : verb == "start" ? protocol::Start
                                                   : protocol::Restart;
            const json result = manager.Ask(method, {{"channels", *channels}});
            // A stop, and a restart's start, are logged only as the workers end.
            if (Lines(result).empty()) {
                const char* doing = verb == "stop"    ? "stopping"
                                    : verb == "start" ? "starting"
                                                      : "restarting";
                Print(std::string(doing) + " channels " + Printable(*channels) + "\n");
            }
            PrintLines(result);
            FailOnNotStarted(result);
        }
    } else if (verb == "version") {
        const json result = manager.Ask(protocol::Version);
        Print(Printable(Text(Field(result, "program"))) + " " +
              Printable(Text(Field(result, "version"))) + " (protocol " +
              std::to_string(Whole(Field(result, "protocol"))) + ")\n");
    } else if (verb == "reexec") {
        return RunReexec(manager);
    } else if (verb == "watchdog") {
        manager.Ask(protocol::SetWatchdog, {{"seconds", *watchdog}});
        Print(watchdog->is_null()
                  ? "watchdog is off\n"
                  : "watchdog: a channel stuck for " + watchdog->dump() + " s is restarted\n");
    }
    return Ok;
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing this program opens may land on a closed standard stream and get its output.
    std::error_code closing;
    const unsigned closed = platform::EnsureStandardStreams(closing);
    if (closing) return Failed;
    OutputClosed = (closed & 2u) != 0;
    if (auto error = platform::ResetInheritedSignals())
        std::fprintf(stderr, "%s: cannot reset the signals: %s\n", Program,
                     error.message().c_str());
    Options options;
    CLI::App app(
        "Operates a running Corvane manager (corvaned, or Corvane with its window) "
        "through its control socket. CHANNELS is a list such as 5, 100-149, 0-9,20, "
        "ars, fax or all.",
        Program);
    app.set_version_flag("-v,--version", std::string(Program) + " " + CORVANE_VERSION);
    // Where the manager is, before the verb or after it (`status 5 --control P`).
    auto placeOptions = [&options](CLI::App* on) {
        on->add_option("--control", options.control,
                       "The manager's socket (also CORVANE_CONTROL); by default "
                       "$XDG_RUNTIME_DIR/corvane/control, else /tmp/corvane-UID/control, then "
                       "the service's /run/corvane/control.")
            ->type_name("PATH");
        on->add_option("--board", options.board,
                       "Operate the bank on the board NAME (also CORVANE_BOARD): its manager's "
                       "socket is control-NAME beside the default one's.")
            ->type_name("NAME");
    };
    placeOptions(&app);
    // A verb is required; checked after parsing, so that an unknown one is named.
    app.require_subcommand(0, 1);
    app.allow_extras();
    app.footer(
        "Exit status: 0 done (for status and wait: every listed channel runs), 1 no manager "
        "answers or it refused, 2 bad usage, 3 some listed channel does not run.");

    auto* status = app.add_subcommand("status",
                                      "Each channel's state, process, restarts, last "
                                      "end and text, and the counts.");
    status->add_option("CHANNELS", options.channels,
                       "The channels (all by default); several "
                       "lists are one.");
    status->add_flag("--json", options.json, "One JSON object, as the control socket gives it.");
    app.add_subcommand("start-all", "Start every worker with its console hidden.");
    app.add_subcommand("kill-all",
                       "End every worker and empty the board; returns once they ended.");
    app.add_subcommand("list", "Log every channel's text in the manager's log, and print it.");
    for (const char* verb : {"stop", "start"}) {
        auto* command = app.add_subcommand(
            verb, std::string(verb) == "stop" ? "Stop the channels' workers; nothing restarts them."
                                              : "Start the channels' workers, given-up ones too.");
        command->add_option("CHANNELS", options.channels, "The channels; several lists are one.")
            ->required();
    }
    auto* restart =
        app.add_subcommand("restart",
                           "restart CHANNELS: end the channels' workers and start new ones. "
                           "restart on|off: whether workers that end by themselves are restarted.");
    restart->add_option("CHANNELS|on|off", options.switchOrChannels, "The channels, or on or off.")
        ->required();
    app.add_subcommand("version", "The manager's program and version, as it runs now.");
    app.add_subcommand("reexec",
                       "Have corvaned run its program anew (the one installed now) in the same "
                       "process; the workers run on, and the new program takes them over. When "
                       "the new program cannot, the old one goes on, and this fails saying why.");
    auto* watchdog = app.add_subcommand(
        "watchdog",
        "With restart on, kill and restart a channel whose text has stood still for "
        "SECONDS (at least 3); off turns it off.");
    watchdog->add_option("SECONDS|off", options.watchdog)->required();
    auto* log = app.add_subcommand("log", "The manager's log (it keeps the last 1000 lines).");
    log->add_option("-n,--lines", options.last, "Print the last N lines (10 by default).")
        ->type_name("N")
        ->check(CLI::Range(0, 1000));
    log->add_flag("-f,--follow", options.follow, "Then print each new line until Ctrl-C.");
    auto* tail = app.add_subcommand(
        "tail",
        "What the channel's workers wrote: the manager keeps its last 1000 lines or "
        "64 KiB, hidden workers' too.");
    tail->add_option("CHANNEL", options.channel, "The channel.")
        ->required()
        ->check(CLI::Range(FirstChannel, LastChannel));
    tail->add_option("-n,--lines", options.last, "Print the last N lines (10 by default).")
        ->type_name("N")
        ->check(CLI::Range(0, 1000));
    tail->add_flag("-f,--follow", options.follow,
                   "Then print each new line, across the workers' restarts, until Ctrl-C.");
    auto* wait = app.add_subcommand(
        "wait",
        "Wait until the channels run (exit 0), or until the timeout (exit 3, or 1 when no "
        "manager answered at all).");
    wait->add_option("CHANNELS", options.channels,
                     "The channels (all by default); several "
                     "lists are one.");
    wait->add_option("--timeout", options.timeout, "Give up after S seconds (default: never).")
        ->type_name("S")
        ->check(FiniteSeconds & CLI::Range(0.0, 1e9));
    auto* metrics = app.add_subcommand(
        "metrics",
        "The manager's figures in Prometheus' text format, on standard output or in "
        "a file for node_exporter's textfile collector.");
    auto* file = metrics
                     ->add_option("--metrics-file", options.metricsFile,
                                  "Write them to PATH in one step (beside it, then renamed).")
                     ->type_name("PATH");
    metrics
        ->add_option("--every", options.every,
                     "With --metrics-file, rewrite PATH every S seconds (0.5 to 86400) until "
                     "SIGTERM, SIGINT or SIGHUP, then remove it.")
        ->type_name("S")
        ->check(FiniteSeconds & CLI::Range(0.5, 86400.0))
        ->needs(file);

    for (CLI::App* verb : app.get_subcommands({})) placeOptions(verb);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return Ok;
    } catch (const CLI::CallForAllHelp&) {
        std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
        return Ok;
    } catch (const CLI::CallForVersion&) {
        std::printf("%s %s\n", Program, CORVANE_VERSION);
        return Ok;
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", Program,
                     error.what(), Program);
        return Usage;
    }
    if (const auto extras = app.remaining(true); app.get_subcommands().empty() || !extras.empty()) {
        std::string why = "a verb is required";
        if (!extras.empty())
            why = (app.get_subcommands().empty() ? "no verb '" : "unexpected '") +
                  Printable(extras.front()) + "'";
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", Program,
                     why.c_str(), Program);
        return Usage;
    }
    BoardOfBank = BoardNameInUse(options.board);
    try {
        return Run(app, options);
    } catch (const Failure& failure) {
        if (!failure.Message.empty())
            std::fprintf(stderr, "%s: %s\n", Program, failure.Message.c_str());
        return failure.Status;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", Program, Printable(failure.what()).c_str());
        return Failed;
    }
}
