// A rolling restart's own state, as one value with its own small table, as the bank and each
// channel have one: whether one runs, and how the last one ended. The rollout looks every event
// up here, and does what the table says.
#pragma once

#include <cstdint>
#include <string_view>

enum class RolloutState : std::uint8_t {
    None,      // none asked for since the manager started
    Renewing,  // a batch is being renewed: its channels restarted, their new workers awaited
    Done,      // every named channel was renewed
    Halted,    // a batch was not ready in time: nothing more was touched
    Ended,     // ended before it was done: by the operator, or by a command on the bank
};
inline constexpr int RolloutStateCount = 5;

enum class RolloutEvent : std::uint8_t {
    Begin,      // the operator asks for a rolling restart
    Ready,      // the batch under way is ready, and channels are left to renew
    LastReady,  // the batch under way is ready, and it was the last
    TooLate,    // the batch was not ready in time, or one of its channels will not come back
    End,        // --abort, Kill Process, Create Process, kill-all, stop
};
inline constexpr int RolloutEventCount = 5;

enum class RolloutAction : std::uint8_t {
    None,        // only the state changes
    Ignore,      // the event means nothing in this state
    Refuse,      // a rollout runs already: the new one is refused, naming it
    StartBatch,  // restart the next channels, as many as may be down at once
    Halt,        // touch nothing more; the batch's channels are the restart policy's
    Finish,      // tell that it is done
    Stop,        // tell that it was ended; what was restarted goes on as it goes
};

struct RolloutMove {
    RolloutState Next;
    RolloutAction Action;
};

RolloutMove NextRolloutMove(RolloutState state, RolloutEvent event);

// "running", "done", "halted", "ended"; "none" before any.
std::string_view RolloutWord(RolloutState state);
