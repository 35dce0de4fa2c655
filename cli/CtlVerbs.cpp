#include "cli/CtlVerbs.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "board/Printable.h"
#include "cli/CtlPrinting.h"
#include "cli/CtlRollout.h"
#include "cli/MetricsFile.h"
#include "control/Protocol.h"
#include "core/ChannelList.h"
#include "core/ChannelTable.h"
#include "core/Rollout.h"

namespace ctl {

using namespace std::chrono_literals;

namespace {

// A channel list from the command line, checked here so that a typing error is usage, whether
// or not a manager runs. Every channel is "all"; an empty list names none.
std::string CheckedChannels(const std::string& text) {
    std::string error;
    if (text.empty()) Fail(Usage, "an empty channel list names no channel");
    if (!ParseChannelList(text, error)) Fail(Usage, error);
    return text;
}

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

// "the timeout of 2.5 s"
std::string TimeoutWords(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return std::string("the timeout of ") + text + " s";
}

int RunStatus(Manager& manager, const std::string& channels, bool asJson) {
    if (!asJson) {
        const json status = manager.Ask(protocol::Status, {{"channels", channels}});
        const json& listed = ChannelsOf(status, manager.Where());
        Print(StatusTable(status, listed));
        return AllRunning(listed) ? Ok : NotRunning;
    }
    // Printed as the manager wrote it: of each channel, only its state is read.
    bool objects = true, running = true;
    const Streamed states{"channels",
                          [&](const json& channel) {
                              objects = objects && channel.is_object();
                              running = running && Field(channel, "state") == "running";
                          },
                          {"state"}};
    const json status = manager.AskStreamed(protocol::Status, {{"channels", channels}}, states);
    if (!objects || !Field(status, "channels").is_array()) FailNoChannels(manager.Where());
    const auto raw = manager.RawResult();
    Print(raw ? EscapeC1(*raw) + "\n" : StatusJson(manager.WholeResult()));
    return running ? Ok : NotRunning;
}

// Asks `method` with `params` and prints the lines of its reply, each as `shown` appends it from
// its members `kept`; with "follow" in `params`, then the lines the manager sends as
// notifications of the same method, until a stop request.
int PrintLinesFollowing(Manager& manager, const char* method, const json& params,
                        const std::function<void(const json&, std::string&)>& shown,
                        std::vector<std::string> kept) {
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
            shown(line, out);
        }
        Print(out);
    };
    // The reply's lines are shown as they are read, and printed at once; their numbers count as
    // printed, so that a reconnection right after them loses none that came meanwhile.
    std::string out;
    kept.push_back("number");
    long long count = 0;
    const json result =
        manager.AskStreamed(method, params,
                            {"lines",
                             [&](const json& line) {
                                 // What is printed is about as long as the reply: room made
                                 // once, not grown a line at a time.
                                 if (count == 0) out.reserve(manager.ReplySize());
                                 shown(line, out);
                                 ++count;
                                 if (const json& number = Field(line, "number"); number.is_number())
                                     printed = Whole(number);
                             },
                             std::move(kept)});
    // Plain lines are numbered from the first; a manager that knows no "plain" numbers each.
    if (const json& first = Field(result, "first"); first.is_number_integer() && count > 0)
        printed = Whole(first) + count - 1;
    Print(out);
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
            std::string why;
            if (!manager.Connect(why, Clock::now() + ReplyWait))
                Fail(Failed, "the manager closed the connection, and " + why);
            // Each line numbered, to be told from those printed before.
            json again = params;
            again.erase("plain");
            again["last"] = printed ? 1000 : 0;
            print(Lines(manager.Ask(method, again)));
        }
    } catch (const StopRequested&) {
        return Ok;
    }
}

int RunLog(Manager& manager, int last, bool follow) {
    return PrintLinesFollowing(manager, protocol::LogLines, {{"last", last}, {"follow", follow}},
                               LogLineText, {"time", "text"});
}

// The channel's last `last` lines of output, and with `follow` its lines as they come, across
// its workers' restarts, until a stop signal.
int RunTail(Manager& manager, int channel, int last, bool follow) {
    return PrintLinesFollowing(
        manager, protocol::Tail,
        {{"channel", channel}, {"last", last}, {"follow", follow}, {"plain", true}}, OutputText,
        {"text", "cut"});
}

// Has the manager run its program anew, and says which program took the bank over, from which,
// with how many workers; the answer comes from the new program, over the same connection, or
// from the old one with why it goes on.
int RunReexec(Manager& manager) {
    const json result = manager.Ask(protocol::Reexec);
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

int RunWait(Dialer& dialer, const std::string& channels, std::optional<double> timeout) {
    StopRequests stop;
    const auto started = Clock::now();
    const auto until = timeout ? started + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(*timeout))
                               : Clock::time_point::max();
    Manager manager(dialer);
    manager.StopFd = stop.Fd();
    std::optional<json> last;
    std::string why;
    // The timeout as it was given, for the words of a wait that ran out.
    const std::string timeoutWords = timeout ? TimeoutWords(*timeout) : std::string();
    try {
        for (;;) {
            // Each try has until the timeout, and at least a moment: a timeout of 0 asks once.
            const auto tryUntil = std::max(until, Clock::now() + 1s);
            // A manager that is not there yet (the service still starting) is waited for too.
            if (!manager.Connected()) manager.Connect(why, tryUntil);
            if (manager.Connected()) {
                try {
                    const bool timeoutFirst = tryUntil - Clock::now() < ReplyWait;
                    const json status =
                        manager.Ask(protocol::Status, {{"channels", channels}},
                                    std::min<Clock::duration>(ReplyWait, tryUntil - Clock::now()),
                                    timeoutFirst ? timeoutWords : std::string());
                    last = ChannelsOf(status, manager.Where());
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

int RunMetrics(Dialer& dialer, const std::optional<std::string>& path,
               std::optional<double> every) {
    Manager manager(dialer);
    std::string lastProblem;
    // The status, or nothing when no manager answers; each new reason is said once.
    auto look = [&]() -> std::optional<json> {
        std::string problem;
        if (manager.Connected() || manager.Connect(problem, Clock::now() + ReplyWait)) {
            try {
                json status = manager.Ask(protocol::Status);
                ChannelsOf(status, manager.Where());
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

// SECONDS (ShortestWatchdog to 86400) or off: the watchdog's parameter, or a usage failure.
json WatchdogSeconds(const std::string& word) {
    if (word == "off") return nullptr;
    const char* text = word.c_str();
    char* end = nullptr;
    errno = 0;
    const long seconds = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || seconds < ShortestWatchdog.count() ||
        seconds > 86400)
        Fail(Usage, "watchdog takes SECONDS (" + std::to_string(ShortestWatchdog.count()) +
                        " to 86400) or off, not '" + word + "'");
    return seconds;
}

// The verb's words, checked.
struct VerbWords {
    std::optional<std::string> channels;
    std::optional<json> watchdog;
    bool restartSwitch = false;
};

VerbWords Checked(const std::string& verb, const Options& options) {
    VerbWords words;
    if (verb == "status" || verb == "stop" || verb == "start" || verb == "wait")
        words.channels = ChannelArguments(options.channels);
    if (verb == "watchdog") words.watchdog = WatchdogSeconds(options.watchdog);
    const auto& restartWords = options.switchOrChannels;
    words.restartSwitch = verb == "restart" && restartWords.size() == 1 &&
                          (restartWords.front() == "on" || restartWords.front() == "off");
    if (verb == "restart" && options.abort && !restartWords.empty())
        Fail(Usage, "restart --abort takes no channels");
    if (verb == "restart" && !options.abort && restartWords.empty())
        Fail(Usage, "restart takes channels, on or off, or --abort");
    if (words.restartSwitch && options.rolling) Fail(Usage, "restart on|off takes no --rolling");
    if (options.rolling) {
        const auto problem = RolloutRangeProblem(
            options.maxDown.value_or(DefaultMostDown),
            std::chrono::seconds(
                options.readyWithin.value_or(static_cast<int>(DefaultReadyWithin.count()))));
        if (!problem.empty()) Fail(Usage, problem);
    }
    if (verb == "restart" && !words.restartSwitch && !options.abort) {
        for (const std::string& word : restartWords)
            if (word == "on" || word == "off")
                Fail(Usage, "restart takes on or off alone, or channels");
        words.channels = ChannelArguments(restartWords);
    }
    return words;
}

}  // namespace

void CheckVerbWords(const std::string& verb, const Options& options) { Checked(verb, options); }

bool RunsOn(const std::string& verb, const Options& options) {
    return ((verb == "log" || verb == "tail") && options.follow) ||
           (verb == "metrics" && options.every) || (verb == "wait" && !options.timeout) ||
           (verb == "restart" && options.rolling);
}

Clock::duration AnswerBound(const std::string& verb, const Options& options) {
    if (options.timeout)
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(*options.timeout));
    return verb == "reexec" ? Clock::duration(ReexecWait) : Clock::duration(ReplyWait);
}

int RunVerb(const std::string& verb, const Options& options, Dialer& dialer) {
    const VerbWords words = Checked(verb, options);
    if (verb == "wait") return RunWait(dialer, *words.channels, options.timeout);
    if (verb == "metrics") return RunMetrics(dialer, options.metricsFile, options.every);
    const auto& channels = words.channels;
    const auto& watchdog = words.watchdog;
    const bool restartSwitch = words.restartSwitch;
    const auto& restartWords = options.switchOrChannels;

    Manager manager(dialer);
    manager.Bound = AnswerBound(verb, options);
    if (options.timeout) manager.BoundWords = TimeoutWords(*options.timeout);
    manager.ConnectOrFail();
    if (verb == "status") return RunStatus(manager, *channels, options.json);
    if (verb == "log") return RunLog(manager, options.last, options.follow);
    if (verb == "tail") return RunTail(manager, options.channel, options.last, options.follow);
    if (verb == "start-all") {
        const json result = manager.Ask(protocol::StartAll);
        PrintLines(result);
        FailOnNotStarted(result);
    } else if (verb == "kill-all") {
        PrintLines(manager.Ask(protocol::KillAll));
    } else if (verb == "list") {
        PrintLines(manager.Ask(protocol::List));
    } else if (verb == "restart" && options.abort) {
        return RunAbortRollout(manager);
    } else if (verb == "restart" && options.rolling) {
        return RunRollingRestart(
            manager, *channels, options.maxDown.value_or(DefaultMostDown),
            options.readyWithin.value_or(static_cast<int>(DefaultReadyWithin.count())),
            options.json);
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

}  // namespace ctl
