/*
 * Builds the sentences told about channels, their workers, the control socket and the bank, and
 * keeps no state between calls. The phrases nest: DescribeEnd names an end, EndedBy makes a clause
 * of it, and the messages on restarts and on giving up add the worker's last output, which goes
 * through Quoted first. DescribeState starts from StateWord and adds the cause or the time left,
 * counted from the `now` its caller passes.
 */
#include "core/Wording.h"

#include <algorithm>
#include <cstdio>

#include "board/Printable.h"
#include "board/Unitsharedmem.h"
#include "core/ChannelRow.h"
#include "platform/signals.h"

namespace wording {

namespace {

std::string Number(std::int32_t channel) { return std::to_string(channel); }

std::string SecondsText(std::chrono::seconds span) { return std::to_string(span.count()) + " s"; }

// "; last output: \"...\"" for an end whose worker wrote something; empty otherwise.
std::string LastWords(const WorkerEnd& end) {
    if (end.LastOutput.empty()) return {};
    return "; last output: " + Quoted(end.LastOutput);
}

}  // namespace

std::string Created(std::int32_t channel) { return Number(channel) + " process created!"; }

std::string CouldNotCreate(std::int32_t channel, const std::string& why) {
    return Number(channel) + " process could not be created: " + why;
}

std::string Killed(std::int32_t channel) { return Number(channel) + " process killed!"; }

std::string NoProcessToKill(std::int32_t channel) {
    return Number(channel) + " had no process to kill";
}

std::string Listed(std::int32_t channel, const std::string& text, bool busy) {
    return Number(channel) + ":" + (busy ? BusySlot : text);
}

// Both parts share one pair of brackets, which is why LastWords begins with its own separator: 7
// process restarted (ended by code 1; last output: "x").
std::string Restarted(std::int32_t channel, const WorkerEnd& cause) {
    return Number(channel) + " process restarted (" + EndedBy(cause) + LastWords(cause) + ")";
}

std::string CouldNotRestart(std::int32_t channel, const std::string& why) {
    return Number(channel) + " process could not be restarted: " + why;
}

std::string GivenUp(std::int32_t channel, std::size_t ends, std::chrono::milliseconds window,
                    const WorkerEnd& last) {
    // The words stand in brackets of their own here, so substr(2) below drops the leading "; ".
    // EndedByItself does the same, and both depend on that separator being two characters long.
    const std::string words = LastWords(last);
    // The window is cut to whole seconds: 2500 ms reads "2 s".
    return Number(channel) + " process given up after " + std::to_string(ends) + " ends in " +
           SecondsText(std::chrono::duration_cast<std::chrono::seconds>(window)) +
           (words.empty() ? "" : " (" + words.substr(2) + ")");
}

std::string EndedByItself(std::int32_t channel, const WorkerEnd& end) {
    const std::string words = LastWords(end);
    return Number(channel) + " process " + EndedBy(end) +
           (words.empty() ? "" : " (" + words.substr(2) + ")");
}

std::string WorkerStartedMark(int pid) {
    return "--- process " + std::to_string(pid) + " started ---";
}

std::string WorkerEndedMark(const WorkerEnd& end) {
    return "--- process " + std::to_string(end.Pid) + " ended: " + DescribeEnd(end) + " ---";
}

std::string Quoted(const std::string& line) {
    // Short enough for a log line, and inert: what a worker writes is anybody's bytes.
    constexpr std::size_t Most = 80;
    // The cut and the test for the dots both count the raw bytes, before PrintableBytes: a line of
    // 80 bytes is shown whole, one of 81 shows its first 80 and then "...".
    std::string shown = PrintableBytes(line.substr(0, Most));
    if (line.size() > Most) shown += "...";
    std::string quoted = "\"";
    for (char c : shown) {
        // A quote inside is escaped so that it does not look like the closing one: a"b comes out
        // as "a\"b".
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string CannotStart(const std::string& why) { return "cannot start the workers: " + why; }

std::string Asker(unsigned user, int pid) {
    return "uid " + std::to_string(user) + " (process " + std::to_string(pid) + ")";
}

std::string AskedBy(const std::string& what, unsigned user, int pid) {
    return "control socket: " + what + " asked by " + Asker(user, pid);
}

std::string TookOver(const std::string& now, const std::string& before, int workers) {
    return "reexec: " + now + " took over from " + before + ", with " + std::to_string(workers) +
           (workers == 1 ? " worker" : " workers");
}

std::string ReexecFailed(const std::string& why) {
    return "reexec failed: " + why + "; this program goes on";
}

std::string WatchdogRange() {
    return "the watchdog takes " + std::to_string(ShortestWatchdog.count()) + " to " +
           std::to_string(LongestWatchdog.count()) + " seconds: a worker posts once a second";
}

std::string BoardOfAnotherBank(const std::string& board, const std::string& other) {
    return "the board /dev/shm/" + board + " has the bank of another manager (" +
           (other.empty() ? "gone meanwhile" : other) +
           "): one board has one bank; end that one first, or give this one a board of its own "
           "(--board NAME)";
}

std::string LeftToAnotherBank(const std::string& board, const std::string& other) {
    return "no workers of this manager to end; the board /dev/shm/" + board +
           " has the bank of another manager (" + other +
           "), whose workers and texts are left "
           "alone";
}

// The order of the tests matters. Being stuck goes first, so such an end tells how long it was
// stuck and not its code or signal. Known comes before the code and the signal, which are read
// only when it is set, and a negative ExitCode leaves the signal to tell.
std::string DescribeEnd(const WorkerEnd& end) {
    if (end.StuckFor) return "stuck for " + SecondsText(*end.StuckFor);
    if (!end.Known) return "exit status unknown";
    if (end.ExitCode >= 0) return "code " + std::to_string(end.ExitCode);
    return "signal " + platform::SignalName(end.Signal);
}

// Only a code or a signal reads well after "ended by", so the other two cases are worded apart:
// "stuck for 30 s" stands alone, and an unknown status follows a comma.
std::string EndedBy(const WorkerEnd& end) {
    if (end.StuckFor) return DescribeEnd(end);
    if (!end.Known) return "ended, exit status unknown";
    return "ended by " + DescribeEnd(end);
}

std::string StateWord(const ChannelInfo& channel) {
    return std::string(ShownWord(ShownStateOf(channel)));
}

std::string DescribeState(const ChannelInfo& channel, CoreClock::time_point now) {
    std::string words = StateWord(channel);
    // A stuck channel gets its word alone, whatever its state would add below.
    if (channel.Stuck) return words;
    switch (channel.State) {
        case ChannelState::Ended:
            if (channel.LastEnd) words += " (" + DescribeEnd(*channel.LastEnd) + ")";
            break;
        case ChannelState::CouldNotStart:
            words += " (" + channel.StartError + ")";
            // A RestartDue left at its zero value means that no further try is planned, so no time
            // is told.
            if (channel.RestartDue != CoreClock::time_point{}) {
                // Rounded up, so 1.2 s left reads "2 s" and "0 s" shows only once the time has
                // come. An overdue start would give a negative count, which max holds at 0.
                const auto left = std::chrono::ceil<std::chrono::seconds>(channel.RestartDue - now);
                words += "; again in " + SecondsText(std::max(left, std::chrono::seconds(0)));
            }
            break;
        case ChannelState::Restarting: {
            const auto left = std::chrono::ceil<std::chrono::seconds>(channel.RestartDue - now);
            words += " in " + SecondsText(std::max(left, std::chrono::seconds(0)));
            // Why it waits: a quick end backs off; after a good run it waits for nothing.
            if (channel.QuickEnds > 0)
                words += " (quick end " + std::to_string(channel.QuickEnds) + " of " +
                         std::to_string(channel.QuickEndsAllowed) + ")";
            break;
        }
        default:
            break;
    }
    return words;
}

std::string Duration(CoreClock::duration span) {
    // Whole seconds, rounded down, and a negative span counts as 0.
    const long long total =
        std::max<long long>(std::chrono::duration_cast<std::chrono::seconds>(span).count(), 0);
    char text[48];
    if (total < 60) {
        std::snprintf(text, sizeof text, "%lld s", total);
    } else if (total < 3600) {
        std::snprintf(text, sizeof text, "%lld min %02lld s", total / 60, total % 60);
    } else {
        // Only the two largest units are told: 125 s gives "2 min 05 s", while 3725 s gives "1 h
        // 02 min" and drops the last 5 seconds.
        std::snprintf(text, sizeof text, "%lld h %02lld min", total / 3600, total % 3600 / 60);
    }
    return text;
}

}  // namespace wording
