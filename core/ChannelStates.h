// The state of each channel's worker, and the one table that moves it: every event that can
// happen to a channel (started, ended, stopped by the operator, a restart due, ...) is looked
// up here, and the table says where the channel goes and what the pool must do about it.
#pragma once

#include <cstdint>
#include <string_view>

enum class ChannelState : std::uint8_t {
    NotStarted,     // no worker yet
    Running,        // its worker runs (shown as stuck when its text stands still)
    Stopping,       // asked to end by the operator; killed if it has not ended after the grace
    Ended,          // its worker ended, and nothing will start it again by itself
    CouldNotStart,  // its worker could not be started; with restart on, tried again later
    Restarting,     // its worker ended by itself; a new one starts after the back-off
    GivenUp,        // ended too often in too short a time; waits for the operator
};
inline constexpr int ChannelStateCount = 7;

enum class ChannelEvent : std::uint8_t {
    Start,        // the operator, or start-all, asks for a worker
    Started,      // the worker process was started
    StartFailed,  // it could not be started
    Ended,        // its process ended
    StopAsked,    // the operator stops this channel
    RestartDue,   // the back-off has passed
    GiveUp,       // the restart policy gives up on it
    Cancel,       // "Kill Process" or closing the manager: stop it, and start nothing again
    RestartOff,   // the operator turned restarting off: a restart that is due is dropped
    Hung,         // the watchdog found its text standing still for too long
};
inline constexpr int ChannelEventCount = 10;

enum class ChannelAction : std::uint8_t {
    None,           // only the state changes
    Ignore,         // the event means nothing in this state; the state stays
    Spawn,          // start a worker; the outcome comes back as Started or StartFailed
    Stop,           // SIGTERM now, SIGKILL once the grace has passed
    PlanRestart,    // ask the restart policy: a back-off, or GiveUp
    CancelRestart,  // forget the restart that was due
    TellGivenUp,    // log that the channel was given up
    KillHung,       // SIGKILL; its end then counts like any other, with the watchdog as cause
};

struct ChannelMove {
    ChannelState Next;
    ChannelAction Action;
};

// Where `event` takes a channel in `state`. `restartOn` decides only whether a worker that
// ended by itself, or could not be started, is tried again, and whether the watchdog acts.
ChannelMove NextMove(ChannelState state, ChannelEvent event, bool restartOn);
