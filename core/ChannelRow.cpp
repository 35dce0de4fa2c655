/*
 * Folds a channel's raw state and its stuck flag into one shown state, and turns a ChannelInfo
 * plus the caller's clock reading into a row of plain values. MakeChannelRow does the second,
 * calling ShownStateOf for the state and Seconds for each age. Words and colours are separate
 * lookups keyed by the shown state, so a row does not carry them. Nothing here keeps state: rows
 * made with the same `now` have ages that can be compared.
 */
#include "core/ChannelRow.h"

#include <algorithm>

#include "core/Wording.h"
#include "platform/signals.h"

namespace {

long long Seconds(CoreClock::duration span) {
    // Part seconds are cut off, so 2.9 s gives 2. A moment later than `now` gives 0 rather than a
    // negative age.
    return std::max<long long>(std::chrono::duration_cast<std::chrono::seconds>(span).count(), 0);
}

}  // namespace

std::string_view ShownWord(ShownState state) {
    switch (state) {
        case ShownState::NotStarted:
            return "not started";
        case ShownState::Running:
            return "running";
        case ShownState::Stuck:
            return "stuck";
        case ShownState::Stopping:
            return "stopping";
        case ShownState::Ended:
            return "ended";
        case ShownState::CouldNotStart:
            return "could not start";
        case ShownState::Restarting:
            return "restarting";
        case ShownState::GivenUp:
            return "given up";
    }
    // Reached only by a value outside the enumerators. Without a default case, the compiler can
    // warn when a new state has no word.
    return "";
}

std::optional<ShownState> ShownStateNamed(std::string_view word) {
    // Searching by ShownWord keeps the two directions in step. The match is exact, so "Running"
    // finds nothing, and a state left out of ShownStates could not be found.
    for (ShownState state : ShownStates)
        if (ShownWord(state) == word) return state;
    return std::nullopt;
}

ShownState ShownStateOf(const ChannelInfo& channel) {
    // Tested first because a stuck channel's State is still Running, and the switch would show it
    // as such.
    if (channel.Stuck) return ShownState::Stuck;
    switch (channel.State) {
        case ChannelState::NotStarted:
            return ShownState::NotStarted;
        case ChannelState::Running:
            return ShownState::Running;
        case ChannelState::Stopping:
            return ShownState::Stopping;
        case ChannelState::Ended:
            return ShownState::Ended;
        case ChannelState::CouldNotStart:
            return ShownState::CouldNotStart;
        case ChannelState::Restarting:
            return ShownState::Restarting;
        case ChannelState::GivenUp:
            return ShownState::GivenUp;
    }
    return ShownState::NotStarted;
}

std::optional<StateColours> ColoursOf(ShownState state) {
    switch (state) {
        case ShownState::NotStarted:
            return std::nullopt;
        case ShownState::Running:
            return StateColours{0xc8f0c8, 0x000000};
        case ShownState::Stuck:
            return StateColours{0xffb040, 0x000000};
        case ShownState::Stopping:
            return StateColours{0xfff0a0, 0x000000};
        case ShownState::Ended:
            return StateColours{0xd8d8d8, 0x000000};
        case ShownState::CouldNotStart:
            return StateColours{0xc02020, 0xffffff};
        case ShownState::Restarting:
            return StateColours{0xb8d8ff, 0x000000};
        case ShownState::GivenUp:
            return StateColours{0x800000, 0xffffff};
    }
    return std::nullopt;
}

ChannelRow MakeChannelRow(const ChannelInfo& channel, CoreClock::time_point now) {
    ChannelRow row;
    row.Channel = channel.Channel;
    row.State = ShownStateOf(channel);
    row.Detail = wording::DescribeState(channel, now);
    row.Outdated = channel.Outdated;
    // Pid 0 means no worker process. StartedAt may then still hold an earlier worker's start, so
    // the up time stays unset too.
    if (channel.Pid != 0) {
        row.Pid = channel.Pid;
        row.UpSeconds = Seconds(now - channel.StartedAt);
    }
    row.Restarts = channel.Restarts;
    if (channel.LastEnd) {
        const WorkerEnd& end = *channel.LastEnd;
        ChannelRow::End shown;
        shown.Words = wording::DescribeEnd(end);
        // A watchdog kill comes first, as it would otherwise show as a plain signal. At most one
        // of the three is set: exit code 3 fills Code, a negative ExitCode leads to Signal, and an
        // end that is not Known leaves only the words and the age.
        if (end.StuckFor) {
            shown.StuckFor = end.StuckFor->count();
        } else if (end.Known && end.ExitCode >= 0) {
            shown.Code = end.ExitCode;
        } else if (end.Known) {
            shown.Signal = platform::SignalName(end.Signal);
        }
        shown.SecondsAgo = Seconds(now - end.At);
        row.LastEnd = std::move(shown);
    }
    row.Busy = channel.Busy;
    row.Text = channel.Text;
    // An empty slot is looked at too, but there is no text whose age to tell.
    if (!channel.Text.empty() && channel.TextChangedAt != CoreClock::time_point{})
        row.TextAgeSeconds = Seconds(now - channel.TextChangedAt);
    // The default time point stands for no output yet, so line and age are set together or not at
    // all.
    if (channel.LastOutputAt != CoreClock::time_point{}) {
        row.LastOutput = channel.LastOutput;
        row.LastOutputSecondsAgo = Seconds(now - channel.LastOutputAt);
    }
    return row;
}
