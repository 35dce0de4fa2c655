#include "core/WorkerPool.h"

#include <algorithm>
#include <exception>

#include "core/Handover.h"
#include "core/Wording.h"
#include "platform/descriptors.h"
#include "platform/machine.h"

namespace {

using namespace std::chrono_literals;

// How long a terminate waits for killed workers before it empties the board anyway.
constexpr std::chrono::milliseconds KillGrace{500};
// How often the board is looked at: for changes made by other programs, and for the channels'
// texts, so that a text's age, a stuck channel and the watchdog are true from the first second,
// whether or not anyone looks.
constexpr std::chrono::milliseconds LookPeriod{1000};
// "Kill Process" asks this many workers per processor to end per turn of the loop. Each wakes to
// end at its raised priority, and 200 ending at once on two processors would hold a front-end's
// loop (the window's, say) still for as long as they take; a few at a time for each processor
// leave it a turn in between, and a machine of many processors many turns fewer.
constexpr std::size_t TerminatesPerProcessor = 5;
constexpr std::chrono::milliseconds TerminatesPause{5};
// A worker's output read per turn of the loop; what is left is read at the next turn.
constexpr std::size_t OutputPerTurn = 64 * 1024;
// Once the outputs that were there have been read, the loop does not wake for the next ones
// until this pause has passed: 200 workers writing a line a second each would otherwise wake it
// 200 times a second, and now it wakes 20 times for ten lines each. A pipe holds 64 KiB, so a
// worker would have to write more than a MiB a second to fill it within the pause.
constexpr std::chrono::milliseconds OutputPause{50};
// A read of this much means a worker that writes fast: while one does, the loop reads as the
// output comes, without the pause, so that its pipe does not fill.
constexpr std::size_t OutputBusy = 16 * 1024;
// What is read of an ended worker's output before its end is told: more than a pipe holds.
constexpr std::size_t LastWordsMost = 1024 * 1024;
// Restarts due at once (after good runs), and a start-all that waited for a kill, go out this
// many per processor per turn of the loop, for the same reason: 200 workers killed together
// would otherwise be started in one turn, and the window's loop would stand still for all 200
// starts and the new workers, at their raised priority, taking its processors.
constexpr std::size_t StartsPerProcessor = 4;
constexpr std::chrono::milliseconds StartsPause{5};
std::size_t Processors() { return static_cast<std::size_t>(platform::ProcessorsOnline()); }

// Descriptors kept free for the toolkit and its display connection while the workers run.
constexpr long SpareDescriptors = 32;

template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

}  // namespace

WorkerPool::WorkerPool(WorkerLog& log, Setup setup, CoreClock::time_point now)
    : Log(log),
      HaveConsoles(setup.Consoles != nullptr),
      Observer(setup.BoardName),
      Processes(setup.Launch ? std::move(setup.Launch)
                             : WorkerLauncher(setup.WorkerFolder, setup.BoardName),
                setup.Consoles),
      Outputs(std::move(setup.Output), Events.OutputAppended),
      Table(Processes, Observer, Outputs, Log, Events.ChannelChanged),
      Rolling(Table, Observer, Log, Events.ChannelChanged, Events.RolloutMoved),
      LastNow(now),
      TerminatesPerTurn(setup.TerminatesPerTurn.value_or(TerminatesPerProcessor * Processors())),
      StartsPerTurn(setup.StartsPerTurn.value_or(StartsPerProcessor * Processors())) {
    Table.Policy = setup.Policy;
    if (setup.JitterSeed) Table.Random.seed(*setup.JitterSeed);
    Table.ReportEnds = setup.ReportEnds;
    NextLook = now + LookPeriod;
}

WorkerPool::~WorkerPool() = default;

Outcome WorkerPool::Act(const Command& command, CoreClock::time_point now) {
    LastNow = now;
    Processes.NewBatch();
    Table.StartFailures.clear();
    Outcome outcome;
    try {
        outcome = std::visit(
            Overloaded{
                [&](const command::StartAll& start) {
                    Rolling.End("ended by Create Process (start-all)");
                    QueuedHideConsole = start.HideConsole;
                    const BankState before = State;
                    FireBank(BankEvent::StartAll, now);
                    // Refused: the bank stays as it was, and the log says why.
                    if (before == BankState::Idle && State == BankState::Idle) return StartRefusal;
                    return Outcome();
                },
                [&](const command::KillAll&) {
                    Rolling.End("ended by Kill Process (kill-all)");
                    FireBank(BankEvent::Kill, now);
                    return Outcome();
                },
                [&](const command::ListState&) {
                    ListState();
                    return Outcome();
                },
                [&](const command::Stop& stop) {
                    Rolling.End("ended by a stop of " + NameChannels(SetOf(stop.Channels)));
                    StartQueued(now, ChannelCount);
                    return OnChannels(stop.Channels, [&](std::int32_t c) { Table.Stop(c, now); });
                },
                [&](const command::Start& start) {
                    StartQueued(now, ChannelCount);
                    return OnChannels(start.Channels, [&](std::int32_t c) { Table.Start(c, now); });
                },
                [&](const command::Restart& restart) {
                    StartQueued(now, ChannelCount);
                    return OnChannels(restart.Channels,
                                      [&](std::int32_t c) { Table.Restart(c, now); });
                },
                [&](const command::CloseConsole& close) {
                    // Closing a console is the operator's wish: the worker is not restarted.
                    StartQueued(now, ChannelCount);
                    if (close.Channel >= 0 && close.Channel < WorkerCount())
                        Table.Stop(close.Channel, now);
                    return Outcome();
                },
                [&](const command::SetRestart& restart) {
                    Table.SetRestart(restart.On, now);
                    return Outcome();
                },
                [&](const command::SetWatchdog& watchdog) {
                    if (watchdog.After &&
                        (*watchdog.After < ShortestWatchdog || *watchdog.After > LongestWatchdog))
                        return Outcome{wording::WatchdogRange(), false, {}};
                    Table.SetWatchdog(watchdog.After);
                    return Outcome();
                },
                [&](const command::RollingRestart& rolling) {
                    Outcome checked = OnChannels(rolling.Request.Channels, [](std::int32_t) {});
                    if (!checked) return checked;
                    checked.Error = Rolling.Begin(rolling.Request, now);
                    return checked;
                },
                [&](const command::AbortRollout& abort) {
                    if (!Rolling.Running()) return Outcome{"no rolling restart runs", false, {}};
                    Rolling.End("aborted by " + abort.By);
                    return Outcome();
                },
            },
            command);
    } catch (const std::exception& failure) {
        outcome.Error = failure.what();
        if (outcome.Error.empty()) outcome.Error = "the command failed";
    } catch (...) {
        outcome.Error = "the command failed";
    }
    outcome.NotStarted = std::move(Table.StartFailures);
    Table.StartFailures.clear();
    Events.Changed.Emit();
    return outcome;
}

void WorkerPool::FireBank(BankEvent event, CoreClock::time_point now) {
    const BankMove move = NextBankMove(State, event);
    if (move.Action == BankAction::Ignore) return;
    const BankState before = State;
    State = move.Next;
    switch (move.Action) {
        case BankAction::None:
        case BankAction::Ignore:
            break;
        case BankAction::StartWorkers:
            // One that waited for a kill goes out over turns of the loop that runs it, as the
            // kill's terminates do: it starts in a turn the operator did not act in.
            StartRefusal =
                StartAllWorkers(QueuedHideConsole, now, before == BankState::StoppingToStart);
            if (!StartRefusal) State = BankState::Idle;
            break;
        case BankAction::StopWorkers:
            KillAllWorkers(now, before == BankState::Running);
            break;
    }
}

Outcome WorkerPool::OnChannels(const std::vector<std::int32_t>& channels,
                               const std::function<void(std::int32_t)>& each) {
    for (std::int32_t channel : channels)
        if (channel < FirstChannel || channel > LastChannel)
            return Outcome{"there is no channel " + std::to_string(channel) + " (" +
                               std::to_string(FirstChannel) + " to " + std::to_string(LastChannel) +
                               ")",
                           false,
                           {}};
    if (WorkerCount() == 0)
        return Outcome{
            "no workers have been started: nothing can be acted on before start-all", false, {}};
    for (std::int32_t channel : channels) each(channel);
    return Outcome();
}

Outcome WorkerPool::StartAllWorkers(bool hideConsole, CoreClock::time_point now, bool inTurns) {
    Log.Clear();
    Observer.Check();
    auto refuse = [this](const std::string& why) {
        Log.Append(wording::CannotStart(why));
        return Outcome{wording::CannotStart(why), true, {}};
    };
    // Workers could not post anywhere: refuse rather than start 200 that fail.
    if (!Observer.IsOpen()) return refuse(Observer.Error());
    // Two banks on one board would write each other's slots, and each manager would take the
    // other's texts for its own.
    if (!Observer.ClaimBank())
        return refuse(wording::BoardOfAnotherBank(Observer.Name(), Observer.OtherBank()));
    // All or none: a bank half started for want of descriptors helps nobody, and a manager
    // with none left cannot even talk to its display.
    if (auto why = LackOfDescriptors(hideConsole); !why.empty()) {
        Observer.UnclaimBank();
        return refuse(why);
    }
    QueuedStarts = 0;
    StartQueued(now, inTurns ? StartsPerTurn : ChannelCount);
    return {};
}

void WorkerPool::StartQueued(CoreClock::time_point now, std::size_t most) {
    if (QueuedStarts >= ChannelCount) return;
    const auto end = static_cast<std::int32_t>(
        std::min<std::size_t>(ChannelCount, static_cast<std::size_t>(QueuedStarts) + most));
    for (; QueuedStarts < end; ++QueuedStarts)
        Table.StartInNewRound(QueuedStarts, !QueuedHideConsole, now);
    LastQueuedStarts = now;
    TellNotice();
}

std::string WorkerPool::LackOfDescriptors(bool hideConsole) const {
    // Each worker keeps its process handle and the read end of its output's pipe, and while it
    // starts, the write end; a shown one without a window writes where the manager writes.
    const bool pipes = hideConsole || HaveConsoles;
    const long needed = ChannelCount * (pipes ? 2L : 1L) + (pipes ? 1 : 0) + SpareDescriptors;
    std::error_code error;
    const auto room = platform::DescriptorsNow(error);
    if (error || room.Free() >= needed) return {};
    return "they need " + std::to_string(needed) + " free file descriptors, and only " +
           std::to_string(std::max(room.Free(), 0L)) + " of the limit of " +
           std::to_string(room.limit) +
           " are free; raise the limit on open files (ulimit -n) and start the manager again";
}

void WorkerPool::KillAllWorkers(CoreClock::time_point now, bool hadWorkers) {
    // The board to empty is the one the name refers to now.
    Observer.Check();
    // Another manager's bank posts there: its texts are not ours to empty.
    Kill.ClearBoard = true;
    if (!hadWorkers) {
        if (const auto other = Observer.OtherBank(); !other.empty()) {
            Kill.ClearBoard = false;
            Log.Append(wording::LeftToAnotherBank(Observer.Name(), other));
        }
    }
    // What was still to start of a start-all stays unstarted.
    QueuedStarts = ChannelCount;
    Table.CancelAll(now);
    if (hadWorkers)
        for (std::int32_t i = 0; i < ChannelCount; ++i)
            Log.Append(Processes.Started(i) ? wording::Killed(i) : wording::NoProcessToKill(i));
    Kill.Deadline = now + TerminateGrace + KillGrace;
    SendTerminates(now);
    FinishKill(now);
}

void WorkerPool::SendTerminates(CoreClock::time_point now) {
    if (!Table.TerminatesWaiting()) return;
    Kill.LastTerminates = now;
    if (Table.SendTerminates(TerminatesPerTurn)) Kill.TerminatesDue = now;
}

void WorkerPool::FinishKill(CoreClock::time_point now) {
    if (!KillPending()) return;
    const bool late = now >= Kill.Deadline;
    // Every worker has been asked before any is given up on.
    if (late) Table.SendTerminates(ChannelCount);
    bool alive = false;
    for (std::int32_t i = 0; i < ChannelCount && !alive; ++i) alive = Processes.Alive(i);
    // Emptying the board only after the workers are gone keeps a late write from surviving.
    if (alive && !late) return;
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        if (!Processes.Alive(i)) continue;
        // Killed and still not gone (stuck in the kernel): watched apart until it goes.
        Processes.Forget(i);
        WorkerEnd unseen;
        unseen.At = now;
        unseen.Known = false;
        Table.Ended(i, unseen);
    }
    for (std::int32_t i = 0; i < ChannelCount; ++i) Processes.Forget(i);
    if (Kill.ClearBoard) Observer.Clear();
    Observer.UnclaimBank();
    TellNotice();
    ++KillsDone;
    Events.KillFinished.Emit();
    // A start-all asked meanwhile runs now.
    FireBank(BankEvent::KillDone, now);
}

void WorkerPool::ListState() {
    Log.Clear();
    auto slots = Observer.ReadAll();
    if (!Observer.IsOpen()) {
        Log.Append("cannot read the channel board: " + Observer.Error());
        return;
    }
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        const SlotRead& slot = slots[static_cast<std::size_t>(i)];
        Log.Append(wording::Listed(i, slot.Text, slot.Busy));
    }
    TellNotice();
}

void WorkerPool::TellNotice() {
    if (auto notice = Observer.TakeNotice(); !notice.empty()) Log.Append(notice);
    if (auto notice = Outputs.TakeNotice(); !notice.empty()) Log.Append(notice);
}

std::size_t WorkerPool::TakeOutput(std::int32_t channel, CoreClock::time_point now,
                                   std::size_t most) {
    std::string bytes;
    bool ended = false;
    Processes.ReadOutput(channel, bytes, most, ended);
    Outputs.Take(channel, bytes, now);
    if (ended) Outputs.Flush(channel, now);
    TellNotice();
    return bytes.size();
}

void WorkerPool::TakeOutputs(CoreClock::time_point now) {
    const auto ready = Processes.OutputsReady(ChannelCount);
    bool busy = false;
    // A bounded share each: one flooding worker must not keep the loop from the rest.
    for (const std::int32_t channel : ready)
        busy = TakeOutput(channel, now, OutputPerTurn) >= OutputBusy || busy;
    // Nothing was there (the pause has passed with no output): the next line wakes the loop.
    Processes.RestOutputs(!ready.empty() && !busy);
    if (Processes.OutputsResting()) OutputsDue = now + OutputPause;
}

void WorkerPool::EndOutput(std::int32_t channel, WorkerEnd& end, CoreClock::time_point now) {
    // The pipe holds at most what the kernel buffers for it; a child the worker left behind
    // may go on writing, and is not waited for.
    TakeOutput(channel, now, LastWordsMost);
    Processes.CloseOutput(channel);
    Outputs.Flush(channel, now);
    if (const OutputLine* last = Outputs.Ring(channel).LastWorkerLine())
        end.LastOutput = last->Text;
    Outputs.Mark(channel, wording::WorkerEndedMark(end), now);
}

void WorkerPool::CheckPrograms() {
    const bool before = !Processes.OutdatedProgram().empty();
    if (!Processes.CheckPrograms() || before || Processes.OutdatedProgram().empty()) return;
    Log.Append(Processes.OutdatedProgram() +
               " was replaced: " + std::to_string(OutdatedChannels().count()) +
               " workers run the program it was; corvanectl restart outdated --rolling renews "
               "them");
}

ChannelSet WorkerPool::OutdatedChannels() const {
    ChannelSet outdated;
    for (std::int32_t i = 0; i < ChannelCount; ++i)
        if (Processes.Outdated(i)) outdated.set(static_cast<std::size_t>(i));
    return outdated;
}

bool WorkerPool::AllGivenUp() const { return WorkerCount() > 0 && Table.AllGivenUp(); }

ChannelInfo WorkerPool::Channel(std::int32_t channel) const {
    ChannelInfo info = Table.Info(channel, LastNow);
    info.Outdated = Processes.Outdated(channel);
    if (const OutputLine* last = Outputs.Ring(channel).LastWorkerLine()) {
        info.LastOutput = last->Text;
        info.LastOutputAt = last->At;
    }
    return info;
}

void WorkerPool::RefreshTexts(CoreClock::time_point now) {
    LastNow = now;
    if (now - Observer.LastLook() >= LookPeriod / 2) {
        Observer.Observe(now);
        Events.BoardRead.Emit();
    }
}

std::optional<CoreClock::time_point> WorkerPool::Deadline() const {
    auto next = NextLook;
    if (const auto due = Table.NextDue()) next = std::min(next, *due);
    if (KillPending()) next = std::min(next, Kill.Deadline);
    if (Table.TerminatesWaiting()) next = std::min(next, Kill.TerminatesDue);
    if (const auto due = Rolling.Due()) next = std::min(next, *due);
    if (Processes.OutputsResting()) next = std::min(next, OutputsDue);
    if (QueuedStarts < ChannelCount) next = std::min(next, LastQueuedStarts);
    return next;
}

void WorkerPool::OnReady(std::uint64_t token, CoreClock::time_point now) {
    LastNow = now;
    Processes.NewBatch();
    if (token == WorkerProcesses::OutputToken) {
        TakeOutputs(now);
    } else if (token == WorkerProcesses::EndsToken) {
        for (const std::uint64_t handle : Processes.EndsReady())
            if (auto end = Processes.Reap(handle, now)) {
                EndOutput(end->first, end->second, now);
                Table.Ended(end->first, end->second);
            }
    }
    // The next terminates go out as those sent have been answered, or after a pause: not a
    // batch per end, which would take back the turns the batches leave the loop, and also
    // from a loop that runs no timers.
    if (Table.TerminatesAnswered() || now - Kill.LastTerminates >= TerminatesPause)
        SendTerminates(now);
    // A worker's end, or its first line of output (which it writes just before its first
    // post), is when a batch's new workers are likeliest to have posted: a look costs a few
    // slot reads.
    if (Rolling.Running()) Rolling.Look(now);
    FinishKill(now);
    // For a loop that runs no timers too; not a batch per event of one turn.
    if (now - LastQueuedStarts >= StartsPause) StartQueued(now, StartsPerTurn);
}

void WorkerPool::OnTimer(CoreClock::time_point now) {
    LastNow = now;
    Processes.NewBatch();
    SendTerminates(now);
    StartQueued(now, StartsPerTurn);
    if (Processes.OutputsResting() && now >= OutputsDue) TakeOutputs(now);
    Table.RunDue(now, StartsPerTurn);
    if (const auto due = Rolling.Due(); due && *due <= now) Rolling.Look(now);
    if (now >= NextLook) {
        // Another program may resize, remove or replace the board at any time; the log says so
        // within a second, not only at the next command.
        Observer.Check();
        if (now - Observer.LastLook() >= LookPeriod / 2) Observer.Observe(now);
        TellNotice();
        CheckPrograms();
        // The watchdog acts only where a channel would be restarted.
        if (Table.RestartEnabled()) Table.CheckHung(now);
        NextLook = now + LookPeriod;
        Events.BoardRead.Emit();
    }
    FinishKill(now);
}

void WorkerPool::SaveTo(HandedBank& bank) const {
    bank.Bank = State;
    bank.KillDeadline = Kill.Deadline;
    bank.TerminatesDue = Kill.TerminatesDue;
    bank.LastTerminates = Kill.LastTerminates;
    bank.KillClearsBoard = Kill.ClearBoard;
    bank.QueuedHideConsole = QueuedHideConsole;
    bank.QueuedStarts = QueuedStarts;
    bank.LastQueuedStarts = LastQueuedStarts;
    bank.KillsDone = KillsDone;
    Table.SaveTo(bank);
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        auto& channel = bank.Channels[static_cast<std::size_t>(i)];
        channel.Worker = Processes.Save(i);
        channel.Output = Outputs.Ring(i).Save();
        channel.Slot = Observer.Seen(i);
    }
    bank.Apart = Processes.SaveApart();
    bank.BoardLooked = Observer.LastLook();
    bank.Rolling = CurrentRollout();
}

std::vector<std::string> WorkerPool::TakeOver(const HandedBank& bank, CoreClock::time_point now) {
    LastNow = now;
    State = bank.Bank;
    Kill.Deadline = bank.KillDeadline;
    Kill.TerminatesDue = bank.TerminatesDue;
    Kill.LastTerminates = bank.LastTerminates;
    Kill.ClearBoard = bank.KillClearsBoard;
    QueuedHideConsole = bank.QueuedHideConsole;
    QueuedStarts = bank.QueuedStarts;
    LastQueuedStarts = bank.LastQueuedStarts;
    KillsDone = bank.KillsDone;
    Table.TakeFrom(bank);
    // Before the workers: one that cannot be taken over ends under the rollout's eyes, as any
    // end of a channel of its batch would.
    RestoreRollout(bank.Rolling);
    // The claim went with the old program's descriptor of the board: this one's bank has it.
    if (State != BankState::Idle) {
        Observer.Check();
        if (!Observer.ClaimBank())
            Log.Append(wording::BoardOfAnotherBank(Observer.Name(), Observer.OtherBank()));
    }
    std::vector<std::string> lost;
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        const auto& channel = bank.Channels[static_cast<std::size_t>(i)];
        Outputs.Ring(i).Restore(channel.Output);
        Observer.Restore(i, channel.Slot, bank.BoardLooked);
        if (auto why = Processes.Adopt(i, channel.Worker); !why.empty()) {
            lost.push_back("channel " + std::to_string(i) + ": " + why);
            Log.Append(lost.back());
            // Its end is as good as seen: the table goes on from there, as after any end.
            if (Table.State(i) == ChannelState::Running ||
                Table.State(i) == ChannelState::Stopping) {
                WorkerEnd unseen;
                unseen.At = now;
                unseen.Known = false;
                unseen.Pid = channel.Worker.Pid;
                Table.Ended(i, unseen);
            }
        }
    }
    for (const auto& worker : bank.Apart)
        if (auto why = Processes.Adopt(-1, worker); !why.empty()) {
            lost.push_back("a worker kept apart: " + why);
            Log.Append(lost.back());
        }
    NextLook = now + LookPeriod;
    Events.Changed.Emit();
    return lost;
}
