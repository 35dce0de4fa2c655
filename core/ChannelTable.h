// The manager's 200 channels: the state of each, moved through the one state table, and the
// policy that decides when a worker that ended is started again and when a channel is given
// up. It is given the processes to start and stop, the board to watch, the log to tell, and a
// clock that tests may replace.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "board/ChannelPlan.h"
#include "core/BoardObserver.h"
#include "core/ChannelInfo.h"
#include "core/ChannelOutput.h"
#include "core/ChannelStates.h"
#include "core/Signal.h"
#include "core/WorkerProcesses.h"

// Where the manager reports its progress, a line at a time.
struct HandedBank;

class WorkerLog {
public:
    virtual void Clear() = 0;
    virtual void Append(const std::string& line) = 0;

protected:
    ~WorkerLog() = default;
};

// The restart policy. A good run, one of 10 s or more, shows that the channel works: a worker
// that ends after one is started again at once, and the quick ends before it no longer count.
// A quick end (a shorter run, or a start that could not begin) backs off from 1 s, doubling up
// to 60 s, with a jitter of a fifth either way, so that many quick ends at once do not restart
// in one burst; a channel with 5 quick ends within 60 s is given up: the back-off is for a
// program that cannot stay up.
struct RestartPolicy {
    std::chrono::milliseconds FirstBackoff{1000};
    std::chrono::milliseconds LongestBackoff{60000};
    double Jitter = 0.2;
    int GiveUpEnds = 5;
    std::chrono::milliseconds GiveUpWindow{60000};
    std::chrono::milliseconds GoodRun{10000};
};

// How long a worker asked to end may take before it is killed: it answers within microseconds,
// so one that has not ended by then is stopped or deaf to the request. Generous, so that 200
// workers on a busy machine all get to end by themselves with code 0.
constexpr std::chrono::milliseconds TerminateGrace{1000};

// The watchdog's shortest setting: a worker posts once a second, and a text that stands still
// for less than this may only be a look that came just before a post.
constexpr std::chrono::seconds ShortestWatchdog{3};
// Its longest: a day. A text that stands still longer is the operator's to look at.
constexpr std::chrono::seconds LongestWatchdog{86400};

class ChannelTable {
public:
    // `moved` is told of every channel whose state moves.
    ChannelTable(WorkerProcesses& processes, BoardObserver& board, ChannelOutputs& outputs,
                 WorkerLog& log, Signal<std::int32_t>& moved);

    // Every call is given the time of the event it handles; the table reads no clock.

    // Start-all's start of `channel`: a new round, with the restarts and the ends counted
    // towards giving up forgotten.
    void StartInNewRound(std::int32_t channel, bool shown, CoreClock::time_point now);
    // The operator's start of a channel whose worker does not run: a fresh count of ends.
    void Start(std::int32_t channel, CoreClock::time_point now);
    // The operator's stop: SIGTERM, then SIGKILL once the grace has passed; never restarted.
    void Stop(std::int32_t channel, CoreClock::time_point now);
    // Stop, then start again once the worker has ended.
    void Restart(std::int32_t channel, CoreClock::time_point now);
    // "Kill Process": stops every channel and drops every pending restart. The SIGTERMs wait
    // for SendTerminates, so that the caller can spread them over turns of its loop.
    void CancelAll(CoreClock::time_point now);
    // Sends up to `most` of the SIGTERMs CancelAll left waiting, each only to the worker it
    // was meant for; true while some still wait.
    bool SendTerminates(std::size_t most);
    bool TerminatesWaiting() const { return !Terminates.empty(); }
    // True once every worker of the last SendTerminates has ended.
    bool TerminatesAnswered() const;
    // The worker of `channel` ended as `end` says, at end.At.
    void Ended(std::int32_t channel, WorkerEnd end);

    // When RunDue has work next: a restart, or a kill after the grace.
    std::optional<CoreClock::time_point> NextDue() const;
    // Does what is due by `now`: every kill, and at most `mostStarts` restarts; the others stay
    // due, for the next turn of the loop.
    void RunDue(CoreClock::time_point now, std::size_t mostStarts);
    // Kills every running worker whose text has stood still for the watchdog's time, as the
    // board showed it at its last look.
    void CheckHung(CoreClock::time_point now);

    void SetRestart(bool on, CoreClock::time_point now);
    bool RestartEnabled() const { return RestartOn; }
    // Nothing: off. ShortestWatchdog to LongestWatchdog.
    void SetWatchdog(std::optional<std::chrono::seconds> after) { Watchdog = after; }
    std::optional<std::chrono::seconds> WatchdogAfter() const { return Watchdog; }

    ChannelState State(std::int32_t channel) const;
    bool IsStuck(std::int32_t channel, CoreClock::time_point now) const;
    // True when every channel has been given up or could not be started, and none is to be
    // tried again: nothing runs, and nothing will start by itself.
    bool AllGivenUp() const;
    ChannelInfo Info(std::int32_t channel, CoreClock::time_point now) const;
    // Workers started again after an end since the manager started, of channels of `kind`:
    // a count that only grows, for monitoring.
    long long RestartsSinceStart(char kind) const;

    // Every channel's state, the settings and the kills waiting, for the program that takes
    // the manager over (the processes aside), and back.
    void SaveTo(HandedBank& bank) const;
    void TakeFrom(const HandedBank& bank);

    // Channels whose start, by start-all, Start or Restart, failed since the caller last
    // cleared this, each with why; restarts after an end are not the operator's and not here.
    std::vector<std::pair<std::int32_t, std::string>> StartFailures;

    RestartPolicy Policy;
    // Whether a worker that ends by itself, with nothing to restart it, gets a log line: for a
    // manager without a window, whose log is all the operator sees.
    bool ReportEnds = false;
    // The jitter's source; tests seed it.
    std::mt19937 Random{std::random_device{}()};

    // What a start is, for its log line: a worker created by the operator's command, a restart
    // after an end, or an operator's restart, which the log shows only when it fails.
    enum class StartKind { Create, Restart, Quiet };
    // What the table keeps of one channel.
    struct ChannelStatus {
        ChannelState State = ChannelState::NotStarted;
        CoreClock::time_point StartedAt{};
        int Restarts = 0;
        std::optional<WorkerEnd> LastEnd;
        std::string StartError;
        CoreClock::time_point RestartDue{};             // while Restarting or CouldNotStart
        CoreClock::time_point KillDue{};                // while Stopping
        std::vector<CoreClock::time_point> RecentEnds;  // ends counted towards giving up
        bool Shown = false;
        // An operator's restart or start, waiting for the end of the worker being stopped, and
        // how the start that follows is logged.
        bool StartWhenEnded = false;
        StartKind StartKindWhenEnded = StartKind::Quiet;
        std::optional<std::chrono::seconds> KilledAsHung;  // the watchdog's kill, until the end
    };

private:
    // How the actions of one move are carried out.
    struct Move {
        CoreClock::time_point Now;
        StartKind Kind = StartKind::Create;
        bool DeferTerminate = false;  // a stop's SIGTERM waits for SendTerminates
        bool AfterGoodRun = false;    // an end that came after a good run
    };
    // Moves `channel` by `event` through the state table, and does what the table says.
    void Fire(std::int32_t channel, ChannelEvent event, const Move& move);
    // Starts the worker of `channel` and logs how that went; true when it runs.
    bool Spawn(std::int32_t channel, const Move& move);
    void PlanRestart(std::int32_t channel, const Move& how);
    std::chrono::seconds StillFor(std::int32_t channel, CoreClock::time_point now) const;
    // Whether `channel` is still being stopped, with `pid` its worker.
    bool StillStopping(std::int32_t channel, int pid) const;

    WorkerProcesses& Processes;
    BoardObserver& Observer;
    ChannelOutputs& Outputs;
    WorkerLog& Log;
    Signal<std::int32_t>& Moved;
    std::array<ChannelStatus, ChannelCount> Channels;
    bool RestartOn = false;
    std::optional<std::chrono::seconds> Watchdog;
    long long ArsRestarts = 0, FaxRestarts = 0;
    // The SIGTERMs of "Kill Process" not yet sent: each channel with the process it is to end.
    std::vector<std::pair<std::int32_t, int>> Terminates;
    std::vector<std::pair<std::int32_t, int>> TerminatesSent;  // by the last SendTerminates
};
