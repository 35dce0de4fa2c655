// The manager's core: its 200 channels with their workers and the board, the operator's
// commands on them, and the one way an event loop runs it. Every front-end (the window, the
// windowless manager, the control socket) acts through Act and reads through Channel; the
// driver of its loop calls it back through the Driven contract, and nothing else reaps workers
// or runs what is due.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "board/ChannelPlan.h"
#include "core/BoardObserver.h"
#include "core/ChannelInfo.h"
#include "core/ChannelTable.h"
#include "core/Driven.h"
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
}  // namespace command

using Command = std::variant<command::StartAll, command::KillAll, command::ListState, command::Stop,
                             command::Start, command::Restart, command::CloseConsole,
                             command::SetRestart, command::SetWatchdog>;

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
        RestartPolicy Policy;
        // The clock and the jitter's seed; tests replace them.
        ChannelTable::Clock Now = [] { return CoreClock::now(); };
        std::optional<unsigned> JitterSeed;
        // Whether a worker that ends by itself, with nothing to restart it, gets a log line.
        bool ReportEnds = false;
    };

    explicit WorkerPool(WorkerLog& log) : WorkerPool(log, Setup()) {}
    WorkerPool(WorkerLog& log, Setup setup);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Ends whatever workers are left, so that no process outlives its table.
    ~WorkerPool();

    // Carries out `command`, as every front-end asks for it. What it throws is caught here and
    // told in the outcome; whatever it started is watched from then on.
    Outcome Act(const Command& command);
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
    };
    EventSignals Events;

    // Ends every worker and empties the board before it returns, as closing the manager must;
    // logs what "Kill Process" logs when there was something to end.
    void EndEverything();
    // True while a "Kill Process" waits for its workers to end before it empties the board.
    bool Stopping() const { return KillPending; }
    // True once the table holds workers and every channel has been given up or could not be
    // started: nothing runs, and nothing will start by itself.
    bool AllGivenUp() const;
    // The manager whose bank runs on this board, in words, when it is another one; empty when
    // none is, or this one's is.
    std::string OtherBank() const { return Board.OtherBank(); }
    const std::string& BoardName() const { return Board.Name(); }

    // Read-only views.
    bool BoardIsOpen() const { return Board.IsOpen(); }
    const std::string& BoardError() const { return Board.Error(); }
    std::int32_t WorkerCount() const { return Count; }
    bool RestartEnabled() const { return Table.RestartEnabled(); }
    std::optional<std::chrono::seconds> WatchdogAfter() const { return Table.WatchdogAfter(); }
    ChannelInfo Channel(std::int32_t channel) const;
    // When a restart or the kill of a worker that would not end is due next; nothing while
    // none is.
    std::optional<CoreClock::time_point> WorkDue() const { return Table.NextDue(); }
    // Restarts after an end since the manager started, of channels of `kind`; only grows.
    long long RestartsSinceStart(char kind) const { return Table.RestartsSinceStart(kind); }
    CoreClock::time_point Now() const { return Table.Now(); }

    // The board is read once a second all the time; this reads it now, for whoever wants the
    // texts as they are (a status asked for), unless it was read within the last half second.
    void RefreshTexts();

    // The Driven contract, for the event loop.
    std::vector<Watch> Watches() const override { return Processes.Watches(); }
    std::uint64_t WatchGeneration() const override { return Processes.WatchGeneration(); }
    std::optional<CoreClock::time_point> Deadline() const override;
    void OnReady(std::uint64_t token) override;
    void OnTimer(CoreClock::time_point now) override;

private:
    Outcome StartAllWorkers(bool hideConsole);
    // Stops every worker in the table and drops pending restarts; the board is emptied once
    // they have ended. Returns at once.
    void KillAllWorkers();
    void ListState();
    // Carries out `each` on every channel of the started table among `channels`.
    Outcome OnChannels(const std::vector<std::int32_t>& channels,
                       const std::function<void(std::int32_t)>& each);
    // Empties the board once the workers that Kill Process stopped have ended, or once they
    // had their time.
    void FinishKill(CoreClock::time_point now, bool force);
    // Sends the next of the terminates "Kill Process" left waiting; the rest are due again now.
    void SendTerminates(CoreClock::time_point now);
    // Why the workers cannot have the descriptors they need; empty when they can.
    std::string LackOfDescriptors(bool hideConsole) const;
    // Passes on what the board has to tell the operator.
    void TellNotice();

    WorkerLog& Log;
    bool HaveConsoles;
    BoardObserver Board;
    WorkerProcesses Processes;
    ChannelTable Table;
    std::int32_t Count = 0;  // WorkerCount: 0 before a start and after a termination, 200 after
    bool KillPending = false;
    bool ClearWhenKilled = true;  // false while another manager's bank has the board
    CoreClock::time_point KillDeadline{};
    CoreClock::time_point TerminatesDue{};
    CoreClock::time_point LastTerminates{};  // by the real clock: the pause is the machine's
    CoreClock::time_point NextLook{};
};
