// The manager's core: its 200 channels with their workers and the board, the operator's
// commands on them, and the one way an event loop runs it. Every front-end (the window, the
// windowless manager, the control socket) acts through Act, reads through Channel and listens
// to Events; the driver of its loop calls it back through the Driven contract, with the time,
// which is the only way workers are reaped and due work runs. Nothing in it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "board/ChannelPlan.h"
#include "core/BankStates.h"
#include "core/BoardObserver.h"
#include "core/ChannelInfo.h"
#include "core/ChannelList.h"
#include "core/ChannelOutput.h"
#include "core/ChannelTable.h"
#include "core/Driven.h"
#include "core/Rollout.h"
#include "core/Signal.h"
#include "core/WorkerLauncher.h"
#include "core/WorkerProcesses.h"

// What the operator can ask of the manager, from whichever front-end.
namespace command {
struct StartAll {
    bool HideConsole = true;
};
struct KillAll {};
struct ListState {};
// On channels of the started table.
struct Stop {
    std::vector<std::int32_t> Channels;
};
struct Start {
    std::vector<std::int32_t> Channels;
};
struct Restart {
    std::vector<std::int32_t> Channels;
};
// A shown worker's console was closed: its worker is stopped, and not restarted.
struct CloseConsole {
    std::int32_t Channel;
};
struct SetRestart {
    bool On;
};
struct SetWatchdog {
    std::optional<std::chrono::seconds> After;  // nothing: off
};
// A batch at a time; refused while another runs.
struct RollingRestart {
    RolloutRequest Request;
};
struct AbortRollout {
    std::string By;  // who asked, in words
};
}  // namespace command

using Command =
    std::variant<command::StartAll, command::KillAll, command::ListState, command::Stop,
                 command::Start, command::Restart, command::CloseConsole, command::SetRestart,
                 command::SetWatchdog, command::RollingRestart, command::AbortRollout>;

// How a command went: what the operator should be told when it was refused or failed.
struct Outcome {
    std::string Error;  // empty when it was carried out
    // The refusal is in the log already: a front-end that shows the log need not say it again.
    bool Logged = false;
    // Channels whose worker the command could not start, each with why; the rest were started.
    std::vector<std::pair<std::int32_t, std::string>> NotStarted;
    explicit operator bool() const { return Error.empty(); }
};

class WorkerPool final : public Driven {
public:
    struct Setup {
        std::string BoardName = BoardNameInUse();
        // Starts each channel's worker; the manager's own launcher when empty.
        Launcher Launch;
        // The folder the manager's own launcher starts workers in; empty: the current one.
        std::string WorkerFolder;
        // Where shown workers' consoles go; without, they write where the manager writes.
        WorkerConsoles* Consoles = nullptr;
        // Files beside the rings of the workers' output; none by default.
        OutputFiles Output;
        RestartPolicy Policy;
        // The jitter's seed; tests fix it.
        std::optional<unsigned> JitterSeed;
        // Whether a worker that ends by itself, with nothing to restart it, gets a log line.
        bool ReportEnds = false;
        // How many starts, and how many of a kill's SIGTERMs, go out in one turn of the loop;
        // by default a few for each processor.
        std::optional<std::size_t> StartsPerTurn, TerminatesPerTurn;
    };

    // `now`: the driver's time as the pool is made.
    WorkerPool(WorkerLog& log, CoreClock::time_point now) : WorkerPool(log, Setup(), now) {}
    WorkerPool(WorkerLog& log, Setup setup, CoreClock::time_point now);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Kills whatever workers are left, without waiting for them: a manager ends its workers
    // through its loop (Kill, then run until Idle) before the pool goes.
    ~WorkerPool();

    // Carries out `command`, asked at `now`, as every front-end asks for it. What it throws is
    // caught here and told in the outcome; whatever it started is watched from then on. It
    // never waits: a start asked while a kill is under way runs once the kill is done.
    Outcome Act(const Command& command, CoreClock::time_point now);

    // What happens to the bank, for whoever listens: front-ends, drivers, tests.
    struct EventSignals {
        // After every command, so that a driver that is not asking at the time (the window's)
        // can bring its watches and its timer up to date at once.
        Signal<> Changed;
        // A channel's state moved.
        Signal<std::int32_t> ChannelChanged;
        // "Kill Process" is done: every worker it stopped has ended, and the board is empty.
        Signal<> KillFinished;
        // The board was read: the channels' texts and their ages are new.
        Signal<> BoardRead;
        // The rolling restart moved: begun, a channel renewed, a batch begun, done, halted,
        // ended.
        Signal<> RolloutMoved;
        // A channel's workers wrote lines (or the manager marked where a worker began or
        // ended): the lines as its ring keeps them.
        ChannelOutputs::Appended OutputAppended;
    };
    EventSignals Events;

    // The bank's own state; Idle once "Kill Process" (or closing) has ended every worker.
    BankState Bank() const { return State; }
    // True while a "Kill Process" waits for its workers to end before it empties the board.
    bool KillPending() const {
        return State == BankState::Stopping || State == BankState::StoppingToStart;
    }
    // How many kills have been done, each when KillFinished was told: a count that only grows,
    // for whoever waits for the kill it asked for.
    std::uint64_t KillsFinished() const { return KillsDone; }
    // True once the table holds workers and every channel has been given up or could not be
    // started: nothing runs, and nothing will start by itself.
    bool AllGivenUp() const;
    // The manager whose bank runs on this board, in words, when it is another one; empty when
    // none is, or this one's is.
    std::string OtherBank() const { return Observer.OtherBank(); }
    const std::string& BoardName() const { return Observer.Name(); }

    // Read-only views.
    bool BoardIsOpen() const { return Observer.IsOpen(); }
    const std::string& BoardError() const { return Observer.Error(); }
    // 200 once start-all has run, until "Kill Process"; 0 otherwise.
    std::int32_t WorkerCount() const { return State == BankState::Running ? ChannelCount : 0; }
    bool RestartEnabled() const { return Table.RestartEnabled(); }
    const RestartPolicy& Policy() const { return Table.Policy; }
    std::optional<std::chrono::seconds> WatchdogAfter() const { return Table.WatchdogAfter(); }
    // The channel as of the last time the driver gave (Now()).
    ChannelInfo Channel(std::int32_t channel) const;
    // When a restart or the kill of a worker that would not end is due next; nothing while
    // none is.
    std::optional<CoreClock::time_point> WorkDue() const { return Table.NextDue(); }
    // Restarts after an end since the manager started, of channels of `kind`; only grows.
    long long RestartsSinceStart(char kind) const { return Table.RestartsSinceStart(kind); }
    // The last time the driver gave the pool.
    CoreClock::time_point Now() const { return LastNow; }
    // The rolling restart under way, or the last one.
    const Rollout& CurrentRollout() const { return Rolling.Now(); }
    // Takes over a rollout written out by another manager of this bank.
    void RestoreRollout(Rollout rollout) { Rolling.Restore(std::move(rollout)); }
    // The channels whose workers run a program file since replaced at its path, as of the last
    // look (once a second).
    ChannelSet OutdatedChannels() const;
    // What the channel's workers have written, newest last.
    const OutputRing& Output(std::int32_t channel) const { return Outputs.Ring(channel); }

    // The board is read once a second all the time; this reads it at `now`, for whoever wants
    // the texts as they are (a status asked for), unless it was read within the last half
    // second.
    void RefreshTexts(CoreClock::time_point now);

    // The bank as it stands, for the program that takes the manager over in this process: its
    // channels, their workers' descriptors, rings and board texts, the kill and the rolling
    // restart under way.
    void SaveTo(HandedBank& bank) const;
    // Takes over the bank an earlier program of this manager left, at `now`, in place of
    // starting one; what could not be taken over, a line each (a worker whose handle is not
    // what it was said to be, say), each already in the log.
    std::vector<std::string> TakeOver(const HandedBank& bank, CoreClock::time_point now);

    // The Driven contract, for the event loop.
    std::vector<Watch> Watches() const override { return Processes.Watches(); }
    // The descriptors watched through those: a handle and a pipe per live worker.
    std::size_t WatchedDescriptors() const { return Processes.WatchedCount(); }
    std::uint64_t WatchGeneration() const override { return Processes.WatchGeneration(); }
    std::optional<CoreClock::time_point> Deadline() const override;
    void OnReady(std::uint64_t token, CoreClock::time_point now) override;
    void OnTimer(CoreClock::time_point now) override;

private:
    // Moves the bank by `event` through its table, and does what the table says.
    void FireBank(BankEvent event, CoreClock::time_point now);
    // `inTurns`: a first batch now, the rest over the next turns of the loop.
    Outcome StartAllWorkers(bool hideConsole, CoreClock::time_point now, bool inTurns);
    // Starts up to `most` more of the start-all's workers that wait for their turn.
    void StartQueued(CoreClock::time_point now, std::size_t most);
    // Stops every worker in the table and drops pending restarts; the board is emptied once
    // they have ended. Returns at once. `hadWorkers`: the bank was running.
    void KillAllWorkers(CoreClock::time_point now, bool hadWorkers);
    void ListState();
    // Carries out `each` on every channel of the started table among `channels`.
    Outcome OnChannels(const std::vector<std::int32_t>& channels,
                       const std::function<void(std::int32_t)>& each);
    // Empties the board once the workers that Kill Process stopped have ended, or once they
    // had their time.
    void FinishKill(CoreClock::time_point now);
    // Sends the next of the terminates "Kill Process" left waiting; the rest are due again now.
    void SendTerminates(CoreClock::time_point now);
    // Why the workers cannot have the descriptors they need; empty when they can.
    std::string LackOfDescriptors(bool hideConsole) const;
    // Looks whether the workers' program was replaced, and tells when workers first run an old
    // one.
    void CheckPrograms();
    // Passes on what the board, and the output's files, have to tell the operator.
    void TellNotice();
    // Takes what the worker of `channel` wrote, at most `most` bytes now; how much it took.
    std::size_t TakeOutput(std::int32_t channel, CoreClock::time_point now, std::size_t most);
    // Takes what every worker wrote, a bounded share each, and rests the outputs for a pause
    // unless one writes fast.
    void TakeOutputs(CoreClock::time_point now);
    // The worker of `channel` ended: what it wrote until then, all of it, before its end is
    // told, so that its last words go with it; then where it ended, in its ring.
    void EndOutput(std::int32_t channel, WorkerEnd& end, CoreClock::time_point now);

    WorkerLog& Log;
    bool HaveConsoles;
    BoardObserver Observer;
    WorkerProcesses Processes;
    ChannelOutputs Outputs;
    ChannelTable Table;
    RollingRestart Rolling;
    BankState State = BankState::Idle;
    CoreClock::time_point LastNow;
    // The kill under way: when its workers are given up on, when its next SIGTERMs go out and
    // when the last went, and whether the board is to be emptied after it.
    struct KillSequence {
        CoreClock::time_point Deadline{};
        CoreClock::time_point TerminatesDue{};
        CoreClock::time_point LastTerminates{};
        bool ClearBoard = true;
    } Kill;
    // The start-all that waits for a kill to be done: whether its consoles are hidden. Once
    // the kill is done, the channels from QueuedStarts on wait for their turn to start.
    bool QueuedHideConsole = true;
    std::int32_t QueuedStarts = ChannelCount;
    CoreClock::time_point LastQueuedStarts{};
    // When the outputs' pause ends, while they rest.
    CoreClock::time_point OutputsDue{};
    // Why the last start-all was refused, for the command that asked for it.
    Outcome StartRefusal;
    std::uint64_t KillsDone = 0;
    CoreClock::time_point NextLook{};
    // How much goes out in one turn of the loop.
    const std::size_t TerminatesPerTurn;
    const std::size_t StartsPerTurn;
};
