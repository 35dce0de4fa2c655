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
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "board/ChannelPlan.h"
#include "board/Unitsharedmem.h"
#include "cli/MetricsFile.h"
#include "cli/Printable.h"
#include "control/ControlPath.h"
#include "control/Protocol.h"
#include "core/ChannelList.h"
#include "core/ChannelStates.h"
#include "core/ChannelTable.h"
#include "core/Wording.h"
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

// A failure that ends the program with `Status`, after its message on standard error.
struct Failure {
    int Status;
    std::string Message;
};

[[noreturn]] void Fail(int status, std::string message) {
    throw Failure{status, std::move(message)};
}

// Writes to standard output; a reader that went away ends the program quietly.
void Print(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return;
    if (errno == EPIPE) throw Failure{Failed, {}};
    Fail(Failed, std::string("cannot write the output: ") + std::strerror(errno));
}

// The stop requests (SIGTERM, SIGINT, SIGHUP), held by the verbs that run until asked to end.
class StopRequests {
public:
    StopRequests() {
        if (auto error = signals_.Hold(platform::StopSignals::Requests::Stop); error ||
                                                                                (error = signals_.Open()))
            Fail(Failed, "cannot hold stop requests: " + error.message());
    }
    int Fd() const { return signals_.Fd(); }
    // Waits for `period`; true when a stop request came meanwhile.
    bool ComeWithin(Clock::duration period) {
        int signal = 0;
        const auto error = signals_.WaitFor(
            std::chrono::ceil<std::chrono::milliseconds>(std::max<Clock::duration>(period, 0s)),
            signal);
        return !error && signal != 0;
    }

private:
    platform::StopSignals signals_;
};

// A connection to the manager, one request at a time.
class Manager {
public:
    // Connects to the first socket where a manager answers; false, with `tried` saying what
    // was found at each, when none does.
    bool Connect(const std::optional<std::string>& given, std::string& tried) {
        tried.clear();
        for (const std::string& path : ClientControlPaths(given)) {
            platform::UniqueFd connection;
            const auto error = platform::ConnectLocal(path, connection);
            if (!error) {
                connection_ = std::move(connection);
                path_ = path;
                buffer_.clear();
                return true;
            }
            if (!tried.empty()) tried += "; ";
            tried += path + " (" +
                     (error == std::errc::connection_refused ? "nobody answers"
                                                             : error.message()) +
                     ")";
        }
        return false;
    }
    void ConnectOrFail(const std::optional<std::string>& given) {
        std::string tried;
        if (!Connect(given, tried)) Fail(Failed, "no manager answers at " + tried);
    }
    bool Connected() const { return static_cast<bool>(connection_); }
    void Disconnect() { connection_.Reset(); }
    const std::string& Path() const { return path_; }
    int Fd() const { return connection_.Get(); }

    // Asks `method` and returns its result. A manager's refusal of the request's parameters
    // is bad usage; any other failure, or no answer, is a failure.
    json Ask(const std::string& method, json params = json::object()) {
        const json request = {
            {"jsonrpc", "2.0"}, {"id", ++lastId_}, {"method", method}, {"params", std::move(params)}};
        if (auto error = platform::SendAll(connection_.Get(), request.dump() + "\n"))
            Fail(Failed, "cannot ask the manager at " + path_ + ": " + error.message());
        const auto until = Clock::now() + ReplyWait;
        for (;;) {
            const auto line = NextLine(until, -1);
            if (!line) Fail(Failed, "no answer from the manager at " + path_ + " within " +
                                        std::to_string(ReplyWait.count()) + " s");
            const json reply = json::parse(*line, nullptr, false);
            // Log lines a follower is sent come without an id; they are not the answer.
            if (!reply.is_object() || reply.value("id", json()) != lastId_) continue;
            if (reply.contains("error")) {
                const json& error = reply["error"];
                const int code = error.value("code", 0);
                const std::string message = error.value("message", std::string("(no message)"));
                if (code == protocol::NotAllowed) Fail(Failed, path_ + ": " + message);
                Fail(code == protocol::InvalidParams ? Usage : Failed, message);
            }
            return reply.value("result", json::object());
        }
    }

    // The next line the manager sends, waiting until `until` or until `stopFd` (when not -1)
    // turns readable; nothing then. The manager closing the connection is a failure.
    std::optional<std::string> NextLine(Clock::time_point until, int stopFd) {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            std::vector<platform::PollEntry> entries{{connection_.Get()}};
            if (stopFd >= 0) entries.push_back({stopFd});
            if (auto error = platform::Poll(entries, until))
                Fail(Failed, "cannot wait for the manager: " + error.message());
            if (stopFd >= 0 && entries[1].Ready) return std::nullopt;
            if (!entries[0].Ready) {
                if (Clock::now() >= until) return std::nullopt;
                continue;
            }
            char chunk[65536];
            std::size_t got = 0;
            const auto error = platform::ReceiveSome(connection_.Get(), chunk, sizeof chunk, got);
            if (error || got == 0)
                Fail(Failed, "the manager at " + path_ + " closed the connection" +
                                 (error ? ": " + error.message() : std::string()));
            buffer_.append(chunk, got);
        }
    }

private:
    platform::UniqueFd connection_;
    std::string path_;
    std::string buffer_;
    long long lastId_ = 0;
};

// A channel list from the command line, checked here so that a typing error is usage, whether
// or not a manager runs.
std::string CheckedChannels(const std::string& text) {
    std::string error;
    if (!ParseChannelList(text, error)) Fail(Usage, error);
    return text;
}

// The manager's log lines that a request made.
void PrintLines(const json& result) {
    std::string out;
    for (const json& line : result.value("lines", json::array()))
        if (line.is_string()) out += Printable(line.get<std::string>()) + "\n";
    Print(out);
}

std::string Text(const json& value, const std::string& otherwise = "-") {
    return value.is_string() ? value.get<std::string>() : otherwise;
}

std::string Duration(const json& seconds) {
    if (!seconds.is_number_integer()) return "-";
    return wording::Duration(std::chrono::seconds(seconds.get<long long>()));
}

// The states in the order the counts give them.
std::vector<std::string> StateWords() {
    std::vector<std::string> words;
    for (int state = 0; state < ChannelStateCount; ++state) {
        words.emplace_back(StateName(static_cast<ChannelState>(state)));
        if (static_cast<ChannelState>(state) == ChannelState::Running) words.emplace_back("stuck");
    }
    return words;
}

bool AllRunning(const json& status) {
    const json& channels = status["channels"];
    return std::all_of(channels.begin(), channels.end(),
                       [](const json& channel) { return channel.value("state", "") == "running"; });
}

// "200 channels: 198 running, 2 given up"
std::string CountsLine(const json& status) {
    std::string line = std::to_string(status["channels"].size()) + " channels:";
    const char* separator = " ";
    for (const std::string& word : StateWords()) {
        const json count = status["counts"].value(word, json(0));
        if (count == 0) continue;
        line += separator + count.dump() + " " + word;
        separator = ", ";
    }
    return line + "\n";
}

std::string StatusTable(const json& status) {
    std::string out;
    char row[512];
    std::snprintf(row, sizeof row, "%-7s %-4s %-15s %-8s %-12s %8s  %-24s %s\n", "CHANNEL", "KIND",
                  "STATE", "PID", "UP", "RESTARTS", "LAST END", "TEXT");
    out += row;
    for (const json& channel : status["channels"]) {
        const json& end = channel["last_end"];
        std::string lastEnd = "-";
        if (end.is_object())
            lastEnd = Text(end["words"]) + ", " + Duration(end["seconds_ago"]) + " ago";
        const std::string text = channel.value("busy", false) ? BusySlot
                                                              : Printable(Text(channel["text"], ""));
        std::snprintf(row, sizeof row, "%7d %-4s %-15s %-8s %-12s %8d  %-24s ",
                      channel.value("channel", -1), Text(channel["kind"]).c_str(),
                      Text(channel["state"]).c_str(),
                      channel["pid"].is_number() ? channel["pid"].dump().c_str() : "-",
                      Duration(channel["up_seconds"]).c_str(), channel.value("restarts", 0),
                      lastEnd.c_str());
        out += row + text + "\n";
    }
    return out + CountsLine(status);
}

int RunStatus(Manager& manager, const std::string& channels, bool asJson) {
    const json status = manager.Ask(protocol::Status, {{"channels", channels}});
    Print(asJson ? EscapeC1(status.dump(-1, ' ', false, json::error_handler_t::replace)) + "\n"
                 : StatusTable(status));
    return AllRunning(status) ? Ok : NotRunning;
}

int RunLog(Manager& manager, int last, bool follow) {
    std::optional<StopRequests> stop;
    if (follow) stop.emplace();
    auto print = [](const json& lines) {
        std::string out;
        for (const json& line : lines)
            out += Text(line["time"], "") + "  " + Printable(Text(line["text"], "")) + "\n";
        Print(out);
    };
    print(manager.Ask(protocol::LogLines, {{"last", last}, {"follow", follow}})["lines"]);
    if (!follow) return Ok;
    for (;;) {
        const auto line = manager.NextLine(Clock::time_point::max(), stop->Fd());
        if (!line) return Ok;  // asked to stop
        const json notice = json::parse(*line, nullptr, false);
        if (notice.is_object() && notice.value("method", "") == protocol::LogLines)
            print(notice["params"]["lines"]);
    }
}

// The channels of `status` that do not run, for the operator: "5 (given up), 37 (stuck)".
std::string NotRunningList(const json& status) {
    std::string list;
    int shown = 0, more = 0;
    for (const json& channel : status["channels"]) {
        if (channel.value("state", "") == "running") continue;
        if (shown == 10) {
            ++more;
            continue;
        }
        if (shown++ > 0) list += ", ";
        list += std::to_string(channel.value("channel", -1)) + " (" + Text(channel["state"]) + ")";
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
    std::optional<json> last;
    std::string tried;
    for (;;) {
        // A manager that is not there yet (the service still starting) is waited for too.
        if (!manager.Connected()) manager.Connect(given, tried);
        if (manager.Connected()) {
            try {
                last = manager.Ask(protocol::Status, {{"channels", channels}});
                if (AllRunning(*last)) return Ok;
            } catch (const Failure& failure) {
                if (failure.Status == Usage) throw;
                manager.Disconnect();
            }
        }
        if (Clock::now() >= until) break;
        if (stop.ComeWithin(std::min<Clock::duration>(500ms, until - Clock::now()))) break;
    }
    if (!last) Fail(Failed, "no manager answers at " + tried);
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
    std::map<std::pair<std::string, std::string>, int> counts;
    for (const json& channel : (*status)["channels"])
        ++counts[{Text(channel["kind"]), Text(channel["state"])}];
    auto label = [](std::string word) {
        std::replace(word.begin(), word.end(), ' ', '_');
        return word;
    };
    out += "# HELP corvane_manager_channels Channels by kind and by state, as the manager has them.\n"
           "# TYPE corvane_manager_channels gauge\n";
    for (char kind : Kinds)
        for (const std::string& state : StateWords())
            out += "corvane_manager_channels{kind=\"" + std::string(KindName(kind)) +
                   "\",state=\"" + label(state) + "\"} " +
                   std::to_string(counts[{std::string(KindName(kind)), state}]) + "\n";
    out += "# HELP corvane_manager_restarts_total Workers restarted since the manager started.\n"
           "# TYPE corvane_manager_restarts_total counter\n";
    for (char kind : Kinds)
        out += "corvane_manager_restarts_total{kind=\"" + std::string(KindName(kind)) + "\"} " +
               (*status)["restarts_total"].value(std::string(KindName(kind)), json(0)).dump() +
               "\n";
    out += "# HELP corvane_manager_channels_given_up Channels given up after ending too often; "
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
    std::string tried;
    std::string lastProblem;
    // The status, or nothing when no manager answers; each new reason is said once.
    auto look = [&]() -> std::optional<json> {
        std::string problem;
        if (!manager.Connected() && !manager.Connect(given, tried)) problem = "no manager answers at " + tried;
        if (problem.empty()) {
            try {
                return manager.Ask(protocol::Status);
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
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*every));
    auto next = Clock::now();
    for (;;) {
        if (tell(file.Write(MetricsText(look())))) {
            tell(file.RemoveWritten());
            return Failed;
        }
        next = std::max(next + period, Clock::now());
        if (stop.ComeWithin(next - Clock::now())) {
            // No figures is better than stale ones.
            tell(file.RemoveWritten());
            return Ok;
        }
    }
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
    std::string channels;
    bool json = false;
    std::string switchOrChannels;
    std::string watchdog;
    int last = 10;
    bool follow = false;
    std::optional<double> timeout;
    std::optional<std::string> metricsFile;
    std::optional<double> every;
};

// What the verbs do; CLI11 reads their words and options.
int Run(CLI::App& app, const Options& options) {
    const std::string verb = app.get_subcommands().front()->get_name();
    if (verb == "wait") return RunWait(options.control, CheckedChannels(options.channels), options.timeout);
    if (verb == "metrics") return RunMetrics(options.control, options.metricsFile, options.every);

    std::optional<std::string> channels;
    if (verb == "status" || verb == "stop" || verb == "start") channels = CheckedChannels(options.channels);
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
    const bool restartSwitch = verb == "restart" && (options.switchOrChannels == "on" ||
                                                     options.switchOrChannels == "off");
    if (verb == "restart" && !restartSwitch) channels = CheckedChannels(options.switchOrChannels);

    Manager manager;
    manager.ConnectOrFail(options.control);
    if (verb == "status") return RunStatus(manager, *channels, options.json);
    if (verb == "log") return RunLog(manager, options.last, options.follow);
    if (verb == "start-all") {
        PrintLines(manager.Ask(protocol::StartAll));
    } else if (verb == "kill-all") {
        PrintLines(manager.Ask(protocol::KillAll));
    } else if (verb == "list") {
        PrintLines(manager.Ask(protocol::List));
    } else if (verb == "stop" || verb == "start" || verb == "restart") {
        if (restartSwitch) {
            const bool on = options.switchOrChannels == "on";
            manager.Ask(protocol::SetRestart, {{"on", on}});
            Print(std::string("restart is ") + (on ? "on" : "off") + "\n");
        } else {
            const char* method = verb == "stop"    ? protocol::Stop
                                 : verb == "start" ? protocol::Start
                                                   : protocol::Restart;
            const json result = manager.Ask(method, {{"channels", *channels}});
            // A stop, and a restart's start, are logged only as the workers end.
            if (result.value("lines", json::array()).empty()) {
                const char* doing = verb == "stop" ? "stopping" : verb == "start" ? "starting"
                                                                                  : "restarting";
                Print(std::string(doing) + " channels " + Printable(*channels) + "\n");
            }
            PrintLines(result);
        }
    } else if (verb == "watchdog") {
        manager.Ask(protocol::SetWatchdog, {{"seconds", *watchdog}});
        Print(watchdog->is_null() ? "watchdog is off\n"
                                  : "watchdog: a channel stuck for " + watchdog->dump() +
                                        " s is restarted\n");
    }
    return Ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto error = platform::ResetInheritedSignals())
        std::fprintf(stderr, "%s: cannot reset the signals: %s\n", Program, error.message().c_str());
    Options options;
    CLI::App app("Operates a running Corvane manager (corvaned, or Corvane with its window) "
                 "through its control socket. CHANNELS is a list such as 5, 100-149, 0-9,20, "
                 "ars, fax or all.",
                 Program);
    app.set_version_flag("-v,--version", std::string(Program) + " " + CORVANE_VERSION);
    app.add_option("--control", options.control,
                   "The manager's socket (also CORVANE_CONTROL); by default "
                   "$XDG_RUNTIME_DIR/corvane/control, else /tmp/corvane-UID/control, then the "
                   "service's /run/corvane/control.")
        ->type_name("PATH");
    // A verb is required; checked after parsing, so that an unknown one is named.
    app.require_subcommand(0, 1);
    app.allow_extras();
    app.footer(
        "Exit status: 0 done (for status and wait: every listed channel runs), 1 no manager "
        "answers or it refused, 2 bad usage, 3 some listed channel does not run.");

    auto* status = app.add_subcommand("status", "Each channel's state, process, restarts, last "
                                                "end and text, and the counts.");
    status->add_option("CHANNELS", options.channels, "The channels (all by default).");
    status->add_flag("--json", options.json, "One JSON object, as the control socket gives it.");
    app.add_subcommand("start-all", "Start every worker with its console hidden.");
    app.add_subcommand("kill-all", "End every worker and empty the board; returns once they ended.");
    app.add_subcommand("list", "Log every channel's text in the manager's log, and print it.");
    for (const char* verb : {"stop", "start"}) {
        auto* command = app.add_subcommand(
            verb, std::string(verb) == "stop" ? "Stop the channels' workers; nothing restarts them."
                                             : "Start the channels' workers, given-up ones too.");
        command->add_option("CHANNELS", options.channels, "The channels.")->required();
    }
    auto* restart = app.add_subcommand(
        "restart", "restart CHANNELS: end the channels' workers and start new ones. "
                   "restart on|off: whether workers that end by themselves are restarted.");
    restart->add_option("CHANNELS|on|off", options.switchOrChannels)->required();
    auto* watchdog = app.add_subcommand(
        "watchdog", "With restart on, kill and restart a channel whose text has stood still for "
                    "SECONDS (at least 3); off turns it off.");
    watchdog->add_option("SECONDS|off", options.watchdog)->required();
    auto* log = app.add_subcommand("log", "The manager's log (it keeps the last 1000 lines).");
    log->add_option("-n,--lines", options.last, "Print the last N lines (10 by default).")
        ->type_name("N")
        ->check(CLI::Range(0, 1000));
    log->add_flag("-f,--follow", options.follow, "Then print each new line until Ctrl-C.");
    auto* wait = app.add_subcommand(
        "wait", "Wait until the channels run (exit 0), or until the timeout (exit 3).");
    wait->add_option("CHANNELS", options.channels, "The channels (all by default).");
    wait->add_option("--timeout", options.timeout, "Give up after S seconds (default: never).")
        ->type_name("S")
        ->check(FiniteSeconds & CLI::Range(0.0, 1e9));
    auto* metrics = app.add_subcommand(
        "metrics", "The manager's figures in Prometheus' text format, on standard output or in "
                   "a file for node_exporter's textfile collector.");
    auto* file = metrics->add_option("--metrics-file", options.metricsFile,
                                     "Write them to PATH in one step (beside it, then renamed).")
                     ->type_name("PATH");
    metrics
        ->add_option("--every", options.every,
                     "With --metrics-file, rewrite PATH every S seconds (0.5 to 86400) until "
                     "SIGTERM, SIGINT or SIGHUP, then remove it.")
        ->type_name("S")
        ->check(FiniteSeconds & CLI::Range(0.5, 86400.0))
        ->needs(file);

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
    try {
        return Run(app, options);
    } catch (const Failure& failure) {
        if (!failure.Message.empty())
            std::fprintf(stderr, "%s: %s\n", Program, failure.Message.c_str());
        return failure.Status;
    }
}
