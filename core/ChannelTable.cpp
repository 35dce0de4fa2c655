#include "core/ChannelTable.h"

#include <algorithm>

#include "core/Handover.h"
#include "core/Wording.h"

ChannelTable::ChannelTable(WorkerProcesses& processes, BoardObserver& board,
                           ChannelOutputs& outputs, WorkerLog& log, Signal<std::int32_t>& moved)
    : Processes(processes), Observer(board), Outputs(outputs), Log(log), Moved(moved) {}

void ChannelTable::StartInNewRound(std::int32_t channel, bool shown, CoreClock::time_point now) {
    auto& status = Channels[static_cast<std::size_t>(channel)];
    status.Shown = shown;
    status.Restarts = 0;
    status.RecentEnds.clear();
    Fire(channel, ChannelEvent::Start, {now});
}

void ChannelTable::Start(std::int32_t channel, CoreClock::time_point now) {
    auto& status = Channels[static_cast<std::size_t>(channel)];
    if (status.State == ChannelState::Running) return;
    // Its worker is being stopped: the start comes once it has ended, as a restart's does.
    if (status.State == ChannelState::Stopping) {
        if (!status.StartWhenEnded) status.StartKindWhenEnded = StartKind::Create;
        status.StartWhenEnded = true;
        return;
    }
    status.RecentEnds.clear();
    Fire(channel, ChannelEvent::Start, {now});
}

void ChannelTable::Stop(std::int32_t channel, CoreClock::time_point now) {
    // The operator's last word holds: a start or restart asked before it comes no more.
    Channels[static_cast<std::size_t>(channel)].StartWhenEnded = false;
    Fire(channel, ChannelEvent::StopAsked, {now});
}

void ChannelTable::Restart(std::int32_t channel, CoreClock::time_point now) {
    auto& status = Channels[static_cast<std::size_t>(channel)];
    if (status.State == ChannelState::Running || status.State == ChannelState::Stopping) {
        Fire(channel, ChannelEvent::StopAsked, {now});
        status.StartWhenEnded = true;
        status.StartKindWhenEnded = StartKind::Quiet;
        return;
    }
    Start(channel, now);
}

void ChannelTable::CancelAll(CoreClock::time_point now) {
    // Nothing starts again after this: pending restarts are dropped, also an operator's restart
    // that waits for its worker to end, and what ends now was asked to.
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        Channels[static_cast<std::size_t>(i)].StartWhenEnded = false;
        Fire(i, ChannelEvent::Cancel, {now, StartKind::Create, true});
    }
}

bool ChannelTable::StillStopping(std::int32_t channel, int pid) const {
    return Channels[static_cast<std::size_t>(channel)].State == ChannelState::Stopping &&
           Processes.Pid(channel) == pid;
}

bool ChannelTable::TerminatesAnswered() const {
    return std::none_of(TerminatesSent.begin(), TerminatesSent.end(), [this](const auto& sent) {
        return StillStopping(sent.first, sent.second);
    });
}

bool ChannelTable::SendTerminates(std::size_t most) {
    TerminatesSent.clear();
    std::size_t taken = 0;
    for (; taken < Terminates.size() && TerminatesSent.size() < most; ++taken) {
        const auto [channel, pid] = Terminates[taken];
        // Ended meanwhile, and perhaps started anew by the operator: not this signal's worker.
        if (!StillStopping(channel, pid)) continue;
        Processes.RequestExit(channel);
        TerminatesSent.emplace_back(channel, pid);
    }
    Terminates.erase(Terminates.begin(), Terminates.begin() + static_cast<std::ptrdiff_t>(taken));
    return !Terminates.empty();
}

void ChannelTable::Ended(std::int32_t channel, WorkerEnd end) {
    auto& status = Channels[static_cast<std::size_t>(channel)];
    end.StuckFor = std::exchange(status.KilledAsHung, std::nullopt);
    status.LastEnd = end;
    // A good run has shown that the channel works: the quick ends before it count no more.
    const bool goodRun = end.At - status.StartedAt >= Policy.GoodRun;
    if (goodRun) status.RecentEnds.clear();
    // Still asked for while the end moves the channel: whoever watches it sees the restart
    // waiting, until the new worker is there.
    const bool again = status.StartWhenEnded;
    const bool byItself = status.State == ChannelState::Running;
    Fire(channel, ChannelEvent::Ended, {end.At, StartKind::Create, false, goodRun});
    status.StartWhenEnded = false;
    if (ReportEnds && byItself && status.State == ChannelState::Ended)
        Log.Append(wording::EndedByItself(channel, end));
    if (again) Fire(channel, ChannelEvent::Start, {end.At, status.StartKindWhenEnded});
}

void ChannelTable::Fire(std::int32_t channel, ChannelEvent event, const Move& how) {
    auto& status = Channels[static_cast<std::size_t>(channel)];
    const ChannelMove move = NextMove(status.State, event, RestartOn);
    if (move.Action == ChannelAction::Ignore) return;
    status.State = move.Next;
    switch (move.Action) {
        case ChannelAction::None:
        case ChannelAction::Ignore:
            break;
        case ChannelAction::Spawn: {
            const bool started = Spawn(channel, how);
            Fire(channel, started ? ChannelEvent::Started : ChannelEvent::StartFailed, how);
            break;
        }
        case ChannelAction::Stop:
            if (how.DeferTerminate) {
                Terminates.emplace_back(channel, Processes.Pid(channel));
            } else {
                Processes.RequestExit(channel);
            }
            status.KillDue = how.Now + TerminateGrace;
            break;
        case ChannelAction::PlanRestart:
            PlanRestart(channel, how);
            break;
        case ChannelAction::CancelRestart:
            status.RestartDue = {};
            status.StartWhenEnded = false;
            break;
        case ChannelAction::TellGivenUp:
            Log.Append(wording::GivenUp(channel, status.RecentEnds.size(), Policy.GiveUpWindow,
                                        status.LastEnd.value_or(WorkerEnd{})));
            break;
        case ChannelAction::KillHung:
            status.KilledAsHung = Watchdog;
            Processes.Kill(channel);
            break;
    }
    // Told once the move and what it asks for are done.
    Moved.Emit(channel);
}

bool ChannelTable::Spawn(std::int32_t channel, const Move& how) {
    auto& status = Channels[static_cast<std::size_t>(channel)];
    status.StartError = Processes.Start(channel, status.Shown);
    status.StartedAt = how.Now;
    status.RestartDue = {};
    status.KillDue = {};
    const bool started = status.StartError.empty();
    // Where this worker's output begins, for whoever follows the channel across restarts.
    if (started) Outputs.Mark(channel, wording::WorkerStartedMark(Processes.Pid(channel)), how.Now);
    // Told before the table moves on, so that the cause comes before what follows from it (a
    // channel given up after a restart that failed).
    switch (how.Kind) {
        case StartKind::Create:
            Log.Append(started ? wording::Created(channel)
                               : wording::CouldNotCreate(channel, status.StartError));
            break;
        case StartKind::Restart:
            if (started) {
                ++status.Restarts;
                ++(KindLetter(channel) == ArsKind ? ArsRestarts : FaxRestarts);
                Log.Append(wording::Restarted(channel, status.LastEnd.value_or(WorkerEnd{})));
            } else {
                Log.Append(wording::CouldNotRestart(channel, status.StartError));
            }
            break;
        case StartKind::Quiet:
            // The operator's restart is not logged; its failure is.
            if (!started) Log.Append(wording::CouldNotCreate(channel, status.StartError));
            break;
    }
    if (!started && how.Kind != StartKind::Restart)
        StartFailures.emplace_back(channel, status.StartError);
    return started;
}

void ChannelTable::PlanRestart(std::int32_t channel, const Move& how) {
    auto& status = Channels[static_cast<std::size_t>(channel)];
    const auto now = how.Now;
    // It did its work: started again at once, as soon as the loop has a turn for it.
    if (how.AfterGoodRun) {
        status.RestartDue = now;
        return;
    }
    std::erase_if(status.RecentEnds, [&](auto at) { return now - at >= Policy.GiveUpWindow; });
    status.RecentEnds.push_back(now);
    if (static_cast<int>(status.RecentEnds.size()) >= Policy.GiveUpEnds) {
        Fire(channel, ChannelEvent::GiveUp, {now});
        return;
    }
    // 1 s after the first end, doubling with each further one, within the longest back-off.
    auto backoff = Policy.FirstBackoff;
    for (std::size_t i = 1; i < status.RecentEnds.size() && backoff < Policy.LongestBackoff; ++i)
        backoff *= 2;
    backoff = std::min(backoff, Policy.LongestBackoff);
    // Jitter, so that many workers that ended at once do not all start in the same instant.
    std::uniform_real_distribution<double> spread(1.0 - Policy.Jitter, 1.0 + Policy.Jitter);
    status.RestartDue = now + std::chrono::milliseconds(static_cast<long long>(
                                  static_cast<double>(backoff.count()) * spread(Random)));
}

std::optional<CoreClock::time_point> ChannelTable::NextDue() const {
    std::optional<CoreClock::time_point> next;
    auto consider = [&next](CoreClock::time_point due) {
        if (due != CoreClock::time_point{} && (!next || due < *next)) next = due;
    };
    for (const auto& status : Channels) {
        if (status.State == ChannelState::Restarting || status.State == ChannelState::CouldNotStart)
            consider(status.RestartDue);
        if (status.State == ChannelState::Stopping) consider(status.KillDue);
    }
    return next;
}

void ChannelTable::RunDue(CoreClock::time_point now, std::size_t mostStarts) {
    std::size_t started = 0;
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        auto& status = Channels[static_cast<std::size_t>(i)];
        if (status.State == ChannelState::Stopping && status.KillDue != CoreClock::time_point{} &&
            status.KillDue <= now) {
            // Not ended within the grace: stopped, or deaf to the request.
            status.KillDue = {};
            Processes.Kill(i);
        } else if ((status.State == ChannelState::Restarting ||
                    status.State == ChannelState::CouldNotStart) &&
                   status.RestartDue != CoreClock::time_point{} && status.RestartDue <= now &&
                   started < mostStarts) {
            ++started;
            status.RestartDue = {};
            Fire(i, ChannelEvent::RestartDue, {now, StartKind::Restart});
        }
    }
}

std::chrono::seconds ChannelTable::StillFor(std::int32_t channel, CoreClock::time_point now) const {
    const auto& status = Channels[static_cast<std::size_t>(channel)];
    const auto changed = Observer.ChangedAt(channel);
    if (changed == CoreClock::time_point{}) return {};
    // A worker that started after the text last changed has not had its chance yet.
    const auto since = std::max(changed, status.StartedAt);
    return std::chrono::duration_cast<std::chrono::seconds>(now - since);
}

bool ChannelTable::IsStuck(std::int32_t channel, CoreClock::time_point now) const {
    return State(channel) == ChannelState::Running && StillFor(channel, now) >= StuckAfter;
}

void ChannelTable::CheckHung(CoreClock::time_point now) {
    if (!Watchdog) return;
    for (std::int32_t i = 0; i < ChannelCount; ++i)
        if (State(i) == ChannelState::Running && StillFor(i, now) >= *Watchdog)
            Fire(i, ChannelEvent::Hung, {now});
}

void ChannelTable::SetRestart(bool on, CoreClock::time_point now) {
    RestartOn = on;
    if (on) return;
    for (std::int32_t i = 0; i < ChannelCount; ++i) Fire(i, ChannelEvent::RestartOff, {now});
}

ChannelState ChannelTable::State(std::int32_t channel) const {
    return Channels[static_cast<std::size_t>(channel)].State;
}

bool ChannelTable::AllGivenUp() const {
    return std::all_of(Channels.begin(), Channels.end(), [](const ChannelStatus& status) {
        return status.State == ChannelState::GivenUp ||
               (status.State == ChannelState::CouldNotStart &&
                status.RestartDue == CoreClock::time_point{});
    });
}

ChannelInfo ChannelTable::Info(std::int32_t channel, CoreClock::time_point now) const {
    const auto& status = Channels[static_cast<std::size_t>(channel)];
    ChannelInfo info;
    info.Channel = channel;
    info.State = status.State;
    info.Stuck = IsStuck(channel, now);
    info.Pid = Processes.Pid(channel);
    info.StartedAt = status.StartedAt;
    info.Restarts = status.Restarts;
    info.LastEnd = status.LastEnd;
    info.StartError = status.StartError;
    info.RestartDue = status.RestartDue;
    info.RestartAsked = status.StartWhenEnded;
    info.QuickEnds = static_cast<int>(status.RecentEnds.size());
    info.QuickEndsAllowed = Policy.GiveUpEnds;
    // A console to raise: shown, and started (a worker that could not start has none).
    info.Shown = status.Shown && Processes.Started(channel);
    info.Text = Observer.Text(channel);
    info.Busy = Observer.Busy(channel);
    info.TextChangedAt = Observer.ChangedAt(channel);
    return info;
}

long long ChannelTable::RestartsSinceStart(char kind) const {
    return kind == ArsKind ? ArsRestarts : FaxRestarts;
}

void ChannelTable::SaveTo(HandedBank& bank) const {
    bank.RestartOn = RestartOn;
    bank.Watchdog = Watchdog;
    bank.Policy = Policy;
    bank.ArsRestarts = ArsRestarts;
    bank.FaxRestarts = FaxRestarts;
    bank.Terminates = Terminates;
    bank.Channels.resize(ChannelCount);
    for (std::size_t i = 0; i < Channels.size(); ++i) bank.Channels[i].Status = Channels[i];
}

void ChannelTable::TakeFrom(const HandedBank& bank) {
    RestartOn = bank.RestartOn;
    Watchdog = bank.Watchdog;
    Policy = bank.Policy;
    ArsRestarts = bank.ArsRestarts;
    FaxRestarts = bank.FaxRestarts;
    Terminates = bank.Terminates;
    TerminatesSent.clear();
    for (std::size_t i = 0; i < Channels.size(); ++i) Channels[i] = bank.Channels[i].Status;
}
