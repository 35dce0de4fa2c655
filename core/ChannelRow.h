// A channel as every front-end shows it: its state as the operator reads it (stuck told apart
// from running), its process, how long it has been up, its restarts, how its last worker ended
// and its board text with that text's age. Made here once; the control socket's status, and
// through it corvanectl, and the Channels window each render it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board/ChannelPlan.h"
#include "core/ChannelInfo.h"

enum class ShownState : std::uint8_t {
    NotStarted,
    Running,
    Stuck,  // running, but its text has stood still for StuckAfter: stopped, or hung
    Stopping,
    Ended,
    CouldNotStart,
    Restarting,
    GivenUp,
};
// In the order counts, filters and metrics list them.
inline constexpr std::array<ShownState, 8> ShownStates{
    ShownState::NotStarted, ShownState::Running,       ShownState::Stuck,      ShownState::Stopping,
    ShownState::Ended,      ShownState::CouldNotStart, ShownState::Restarting, ShownState::GivenUp};

// "not started", "running", "stuck", ...
std::string_view ShownWord(ShownState state);
std::optional<ShownState> ShownStateNamed(std::string_view word);
ShownState ShownStateOf(const ChannelInfo& channel);

// Where a state is shown in colour (the Channels window): its background and its text, as
// 0xRRGGBB; nothing for a state shown plainly. The words are always there as well.
struct StateColours {
    std::uint32_t Background;
    std::uint32_t Text;
};
std::optional<StateColours> ColoursOf(ShownState state);

struct ChannelRow {
    struct End {
        std::string Words;                  // "code 3", "signal KILL", "stuck for 10 s"
        std::optional<int> Code;            // it exited with this code
        std::optional<std::string> Signal;  // a signal ended it: its name
        std::optional<long long> StuckFor;  // the watchdog killed it after so many seconds
        long long SecondsAgo = 0;
        bool operator==(const End&) const = default;
    };

    std::int32_t Channel = 0;
    ShownState State = ShownState::NotStarted;
    std::string Detail;  // the state with its detail: "restarting in 3 s"
    // Beside the state: its worker runs a program file since replaced at its path.
    bool Outdated = false;
    std::optional<int> Pid;              // while its worker runs, or is being stopped
    std::optional<long long> UpSeconds;  // the same
    int Restarts = 0;
    std::optional<End> LastEnd;
    std::string Text;   // the last text seen in its slot
    bool Busy = false;  // its slot was held by another process at the last look: Text may be old
    std::optional<long long> TextAgeSeconds;  // how long the text has stood; none without one
    // The last line its workers wrote, and how long ago; none before any.
    std::optional<std::string> LastOutput;
    std::optional<long long> LastOutputSecondsAgo;
    bool operator==(const ChannelRow&) const = default;
};

ChannelRow MakeChannelRow(const ChannelInfo& channel, CoreClock::time_point now);
