#include "cli/CtlPrinting.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "board/ChannelPlan.h"
#include "board/Printable.h"
#include "board/Unitsharedmem.h"
#include "cli/CtlFailure.h"
#include "core/ChannelRow.h"
#include "core/ChannelStates.h"
#include "core/Wording.h"

namespace ctl {

bool OutputClosed = false;

void Print(const std::string& text) {
    if (OutputClosed) Fail(Failed, "cannot write the output: standard output is closed");
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return;
    if (errno == EPIPE) throw Failure{Failed, {}};
    Fail(Failed, std::string("cannot write the output: ") + std::strerror(errno));
}

void PrintLines(const json& result) {
    std::string out;
    for (const json& line : Lines(result))
        if (line.is_string()) out += Printable(line.get<std::string>()) + "\n";
    Print(out);
}

namespace {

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

// A number of seconds the manager gave, as the options take it: "10 s", "0.5 s".
std::string SecondsText(const json& seconds) {
    if (!seconds.is_number()) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds.get<double>());
    return text;
}

}  // namespace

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

std::string StatusHeader(std::size_t hostWidth) {
    char row[512];
    std::snprintf(row, sizeof row, "%-7s %-4s %-15s %-8s %-12s %8s  %-24s %s\n", "CHANNEL", "KIND",
                  "STATE", "PID", "UP", "RESTARTS", "LAST END", "TEXT");
    if (hostWidth == 0) return row;
    std::string host = "HOST";
    host.resize(hostWidth, ' ');
    return host + " " + row;
}

std::string StatusRows(const json& channels, const std::string& host, std::size_t hostWidth) {
    std::string out;
    std::string column;
    if (hostWidth > 0) {
        column = host;
        column.resize(std::max(hostWidth, host.size()), ' ');
        column += ' ';
    }
    char row[512];
    for (const json& channel : channels) {
        const json& end = Field(channel, "last_end");
        std::string lastEnd = "-";
        if (end.is_object())
            lastEnd =
                Text(Field(end, "words")) + ", " + Duration(Field(end, "seconds_ago")) + " ago";
        const std::string text =
            Field(channel, "busy") == true ? BusySlot : Printable(Text(Field(channel, "text"), ""));
        const json& pid = Field(channel, "pid");
        // An outdated worker: its flag beside its state, explained below the counts.
        const std::string state = Printable(Text(Field(channel, "state"))) +
                                  (Field(channel, "outdated") == true ? "*" : "");
        std::snprintf(row, sizeof row, "%7lld %-4s %-15s %-8s %-12s %8lld  %-24s ",
                      Whole(Field(channel, "channel"), -1),
                      Printable(Text(Field(channel, "kind"))).c_str(), state.c_str(),
                      pid.is_number_integer() ? pid.dump().c_str() : "-",
                      Duration(Field(channel, "up_seconds")).c_str(),
                      Whole(Field(channel, "restarts")), Printable(lastEnd).c_str());
        out += column + row + text + "\n";
    }
    return out;
}

std::string OutdatedLine(const json& channels) {
    long long outdated = 0;
    for (const json& channel : channels) outdated += Field(channel, "outdated") == true;
    if (outdated == 0) return {};
    return "* outdated: " + std::to_string(outdated) +
           (outdated == 1 ? " channel runs" : " channels run") +
           " a program file since replaced; corvanectl restart outdated --rolling renews them\n";
}

std::string RolloutProgress(const json& rollout) {
    return "batch " + std::to_string(Whole(Field(rollout, "batch"))) + " of " +
           std::to_string(Whole(Field(rollout, "batches"))) + ", " +
           std::to_string(Whole(Field(rollout, "renewed"))) + " of " +
           std::to_string(Whole(Field(rollout, "total"))) + " channels renewed";
}

std::string RolloutLine(const json& rollout) {
    if (!rollout.is_object()) return {};
    const std::string state = Text(Field(rollout, "state"), "?");
    if (state == "running")
        return "rolling restart of " + Printable(Text(Field(rollout, "channels"))) + ": running, " +
               RolloutProgress(rollout) + "\n";
    return Printable(Text(Field(rollout, "outcome"), "rolling restart " + state)) + "\n";
}

std::string StatusTable(const json& status, const json& channels) {
    return PolicyLine(status) + StatusHeader(0) + StatusRows(channels, "", 0) +
           CountsLine(channels) + OutdatedLine(channels) + RolloutLine(Field(status, "rollout"));
}

std::string StatusJson(const json& status) {
    return EscapeC1(status.dump(-1, ' ', false, json::error_handler_t::replace)) + "\n";
}

void LogLineText(const json& line, std::string& out) {
    out += Printable(Text(Field(line, "time"), "")) + "  " +
           Printable(Text(Field(line, "text"), "")) + "\n";
}

// Sent escaped already; a control character that came all the same is escaped here, so that no
// worker can reach the terminal.
void OutputText(const json& line, std::string& out) {
    // A plain line (tail's "plain") is its text alone.
    const json& text = line.is_string() ? line : Field(line, "text");
    const std::string_view bytes =
        text.is_string() ? std::string_view(text.get_ref<const std::string&>()) : "";
    if (std::any_of(bytes.begin(), bytes.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        out += Printable(bytes);
    } else {
        out += bytes;
    }
    if (Field(line, "cut") == true) out += " [cut]";
    out += '\n';
}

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

// Every kind and state is given, zeros too, so that a series never vanishes.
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
    // A family with one series per kind.
    auto perKind = [&out](const char* name, const char* help, const char* type,
                          const std::function<long long(const std::string& kind)>& value) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
        for (char kind : Kinds)
            out += std::string(name) + "{kind=\"" + std::string(KindName(kind)) + "\"} " +
                   std::to_string(value(std::string(KindName(kind)))) + "\n";
    };
    perKind("corvane_manager_restarts_total", "Workers restarted since the manager started.",
            "counter", [&](const std::string& kind) {
                return Whole(Field(Field(*status, "restarts_total"), kind.c_str()));
            });
    perKind("corvane_manager_channels_given_up",
            "Channels given up after ending too often; each waits for the operator.", "gauge",
            [&](const std::string& kind) {
                return counts[{kind, "given up"}];
            });
    std::map<std::string, long long> outdated;
    for (const json& channel : Field(*status, "channels"))
        if (Field(channel, "outdated") == true) ++outdated[Text(Field(channel, "kind"))];
    perKind("corvane_channels_outdated",
            "Channels whose worker runs a program file since replaced at its path.", "gauge",
            [&](const std::string& kind) { return outdated[kind]; });
    return out;
}
}  // namespace ctl
