#include "core/ChannelStates.h"

ChannelMove NextMove(ChannelState state, ChannelEvent event, bool restartOn) {
    using S = ChannelState;
    using E = ChannelEvent;
    using A = ChannelAction;
    constexpr auto stay = [](S kept) { return ChannelMove{kept, A::Ignore}; };
    // Rows: states in declaration order; columns: events in declaration order. The cells that
    // depend on the restart setting are filled in below.
    static constexpr ChannelMove moves[ChannelStateCount][ChannelEventCount] = {
        // Start              Started             StartFailed                 Ended
        // StopAsked          RestartDue          GiveUp                      Cancel
        // RestartOff         Hung
        /* NotStarted */
        {{S::NotStarted, A::Spawn},
         {S::Running, A::None},
         {S::CouldNotStart, A::None},
         stay(S::NotStarted),
         stay(S::NotStarted),
         stay(S::NotStarted),
         stay(S::NotStarted),
         stay(S::NotStarted),
         stay(S::NotStarted),
         stay(S::NotStarted)},
        /* Running */
        {stay(S::Running),
         stay(S::Running),
         stay(S::Running),
         {S::Ended, A::None},
         {S::Stopping, A::Stop},
         stay(S::Running),
         stay(S::Running),
         {S::Stopping, A::Stop},
         stay(S::Running),
         stay(S::Running)},
        /* Stopping: whatever ends it now was asked for, so it is never restarted */
        {stay(S::Stopping),
         stay(S::Stopping),
         stay(S::Stopping),
         {S::Ended, A::None},
         stay(S::Stopping),
         stay(S::Stopping),
         stay(S::Stopping),
         stay(S::Stopping),
         stay(S::Stopping),
         stay(S::Stopping)},
        /* Ended */
        {{S::Ended, A::Spawn},
         {S::Running, A::None},
         {S::CouldNotStart, A::None},
         stay(S::Ended),
         stay(S::Ended),
         stay(S::Ended),
         stay(S::Ended),
         stay(S::Ended),
         stay(S::Ended),
         stay(S::Ended)},
        /* CouldNotStart: with restart on, tried again after the back-off, counted as an end */
        {{S::CouldNotStart, A::Spawn},
         {S::Running, A::None},
         {S::CouldNotStart, A::None},
         stay(S::CouldNotStart),
         {S::CouldNotStart, A::CancelRestart},
         {S::CouldNotStart, A::Spawn},
         {S::GivenUp, A::TellGivenUp},
         {S::CouldNotStart, A::CancelRestart},
         {S::CouldNotStart, A::CancelRestart},
         stay(S::CouldNotStart)},
        /* Restarting */
        {{S::Restarting, A::Spawn},
         {S::Running, A::None},
         {S::CouldNotStart, A::None},
         stay(S::Restarting),
         {S::Ended, A::CancelRestart},
         {S::Restarting, A::Spawn},
         {S::GivenUp, A::TellGivenUp},
         {S::Ended, A::CancelRestart},
         {S::Ended, A::CancelRestart},
         stay(S::Restarting)},
        /* GivenUp: only the operator brings it back */
        {{S::GivenUp, A::Spawn},
         {S::Running, A::None},
         {S::CouldNotStart, A::None},
         stay(S::GivenUp),
         stay(S::GivenUp),
         stay(S::GivenUp),
         stay(S::GivenUp),
         stay(S::GivenUp),
         stay(S::GivenUp),
         stay(S::GivenUp)},
    };
    const ChannelMove move = moves[static_cast<int>(state)][static_cast<int>(event)];
    if (!restartOn) return move;
    if (state == S::Running && event == E::Ended) return {S::Restarting, A::PlanRestart};
    // A start that failed is tried again like an end, so that a passing shortage (no process
    // slot, the program being replaced) does not leave the channel down for good; it shows as
    // what it is, and counts towards giving up.
    if (event == E::StartFailed && move.Next == S::CouldNotStart)
        return {S::CouldNotStart, A::PlanRestart};
    // The watchdog only kills what will be started again.
    if (state == S::Running && event == E::Hung) return {S::Running, A::KillHung};
    return move;
}
