#include "core/ChannelStates.h"

namespace {

using S = ChannelState;
using E = ChannelEvent;
using A = ChannelAction;

constexpr ChannelMove Stay(S state) { return {state, A::Ignore}; }

// Rows: states in declaration order; columns: events in declaration order. The cells that
// depend on the restart setting are filled in by NextMove.
constexpr ChannelMove Table[ChannelStateCount][ChannelEventCount] = {
    // Start              Started             StartFailed                 Ended
    // StopAsked          RestartDue          GiveUp                      Cancel
    // RestartOff         Hung
    /* NotStarted */
    {{S::NotStarted, A::Spawn},
     {S::Running, A::None},
     {S::CouldNotStart, A::None},
     Stay(S::NotStarted),
     Stay(S::NotStarted),
     Stay(S::NotStarted),
     Stay(S::NotStarted),
     Stay(S::NotStarted),
     Stay(S::NotStarted),
     Stay(S::NotStarted)},
    /* Running */
    {Stay(S::Running),
     Stay(S::Running),
     Stay(S::Running),
     {S::Ended, A::None},
     {S::Stopping, A::Stop},
     Stay(S::Running),
     Stay(S::Running),
     {S::Stopping, A::Stop},
     Stay(S::Running),
     Stay(S::Running)},
    /* Stopping: whatever ends it now was asked for, so it is never restarted */
    {Stay(S::Stopping),
     Stay(S::Stopping),
     Stay(S::Stopping),
     {S::Ended, A::None},
     Stay(S::Stopping),
     Stay(S::Stopping),
     Stay(S::Stopping),
     Stay(S::Stopping),
     Stay(S::Stopping),
     Stay(S::Stopping)},
    /* Ended */
    {{S::Ended, A::Spawn},
     {S::Running, A::None},
     {S::CouldNotStart, A::None},
     Stay(S::Ended),
     Stay(S::Ended),
     Stay(S::Ended),
     Stay(S::Ended),
     Stay(S::Ended),
     Stay(S::Ended),
     Stay(S::Ended)},
    /* CouldNotStart: with restart on, tried again after the back-off, counted as an end */
    {{S::CouldNotStart, A::Spawn},
     {S::Running, A::None},
     {S::CouldNotStart, A::None},
     Stay(S::CouldNotStart),
     {S::CouldNotStart, A::CancelRestart},
     {S::CouldNotStart, A::Spawn},
     {S::GivenUp, A::TellGivenUp},
     {S::CouldNotStart, A::CancelRestart},
     {S::CouldNotStart, A::CancelRestart},
     Stay(S::CouldNotStart)},
    /* Restarting */
    {{S::Restarting, A::Spawn},
     {S::Running, A::None},
     {S::CouldNotStart, A::None},
     Stay(S::Restarting),
     {S::Ended, A::CancelRestart},
     {S::Restarting, A::Spawn},
     {S::GivenUp, A::TellGivenUp},
     {S::Ended, A::CancelRestart},
     {S::Ended, A::CancelRestart},
     Stay(S::Restarting)},
    /* GivenUp: only the operator brings it back */
    {{S::GivenUp, A::Spawn},
     {S::Running, A::None},
     {S::CouldNotStart, A::None},
     Stay(S::GivenUp),
     Stay(S::GivenUp),
     Stay(S::GivenUp),
     Stay(S::GivenUp),
     Stay(S::GivenUp),
     Stay(S::GivenUp),
     Stay(S::GivenUp)},
};

}  // namespace

ChannelMove NextMove(ChannelState state, ChannelEvent event, bool restartOn) {
    const ChannelMove move = Table[static_cast<int>(state)][static_cast<int>(event)];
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
