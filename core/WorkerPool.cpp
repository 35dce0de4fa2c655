#include "core/WorkerPool.h"

#include <algorithm>
#include <chrono>

#include "core/WorkerLauncher.h"
#include "platform/descriptors.h"

const std::string WorkerPath = "./ChildProcess/Lintack";

namespace {

// A worker answers a termination request within microseconds; one that has not ended after
// this (stopped, or ignoring it) is killed outright. Generous, so that 200 workers on a busy
// machine all get to end by themselves with code 0.
constexpr std::chrono::milliseconds TerminateGrace{1000};
// How long the terminate command waits for killed workers before it empties the board anyway.
constexpr std::chrono::milliseconds KillGrace{500};
// Descriptors kept free for the toolkit and its display connection while the workers run.
constexpr long SpareDescriptors = 32;

}  // namespace

WorkerPool::WorkerPool(WorkerLog& log, WorkerConsoles* consoles)
    : Board(BoardName, BoardSlots), Log(log), Consoles(consoles) {
    ExitCodes.fill(-2);
}

WorkerPool::~WorkerPool() {
    std::vector<platform::Process*> left;
    for (auto& handle : WorkerHandles)
        if (handle && !handle.Reaped()) left.push_back(&handle);
    for (auto& handle : Ending) left.push_back(&handle);
    for (auto* handle : left) handle->Kill();
    platform::WaitForAll(left, KillGrace);
}

void WorkerPool::StartAllWorkers(bool hideConsole) {
    if (WorkerCount > 0) return;
    Log.Clear();
    Board.ReopenIfReplaced();
    // Workers could not post anywhere: refuse rather than start 200 that fail.
    if (!Board.IsOpen()) {
        Log.Append("cannot start the workers: " + Board.Error());
        return;
    }
    // All or none: a bank half started for want of descriptors helps nobody, and a manager
    // with none left cannot even talk to its display.
    if (auto why = LackOfDescriptors(hideConsole); !why.empty()) {
        Log.Append("cannot start the workers: " + why);
        return;
    }
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        Channels[i].Shown = !hideConsole;
        Channels[i].RecentEnds.clear();
        Channels[i].Restarts = 0;
        Fire(i, ChannelEvent::Start);
    }
    WorkerCount = ChannelCount;
    TellNotice();
}

std::string WorkerPool::LackOfDescriptors(bool hideConsole) const {
    // Each worker keeps its process handle; a shown one also the read end of its console, and
    // while it starts, the write end.
    const bool consoles = !hideConsole && Consoles != nullptr;
    const long needed = ChannelCount * (consoles ? 2L : 1L) + (consoles ? 1 : 0) + SpareDescriptors;
    std::error_code error;
    const auto room = platform::DescriptorsNow(error);
    if (error || room.Free() >= needed) return {};
    return "they need " + std::to_string(needed) + " free file descriptors, and only " +
           std::to_string(std::max(room.Free(), 0L)) + " of the limit of " +
           std::to_string(room.limit) +
           " are free; raise the limit on open files (ulimit -n) and start the manager again";
}

void WorkerPool::TellNotice() {
    if (auto notice = Board.TakeNotice(); !notice.empty()) Log.Append(notice);
}

void WorkerPool::KillAllWorkers() {
    // The board to empty is the one the name refers to now.
    Board.ReopenIfReplaced();
    std::vector<platform::Process*> told;
    // Nothing starts again after this: pending restarts are dropped, also an operator's restart
    // that waits for its worker to end, and what ends now was asked to.
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        Channels[static_cast<std::size_t>(i)].StartWhenEnded = false;
        Fire(i, ChannelEvent::Cancel);
    }
    for (std::int32_t i = 0; i < WorkerCount; ++i) {
        auto& handle = WorkerHandles[i];
        ExitCodes[i] = -2;
        if (handle) {
            told.push_back(&handle);
            Log.Append(std::to_string(i) + " process killed!");
        } else {
            Log.Append(std::to_string(i) + " had no process to kill");
        }
    }
    // Emptying the board only after the workers are gone keeps a late write from surviving.
    if (!platform::WaitForAll(told, TerminateGrace)) {
        for (auto* handle : told)
            if (!handle->Reaped()) handle->Kill();
        platform::WaitForAll(told, KillGrace);
    }
    Board.ClearSlots();
    for (std::int32_t i = 0; i < WorkerCount; ++i) {
        auto& handle = WorkerHandles[i];
        if (!handle) continue;
        if (handle.Reaped()) {
            ExitCodes[i] = handle.ExitCode();
            if (Channels[static_cast<std::size_t>(i)].State == ChannelState::Stopping) NoteEnd(i);
        } else {
            Ending.push_back(std::move(handle));
            Fire(i, ChannelEvent::Ended);
        }
        handle = platform::Process();
    }
    ++Generation;
    WorkerCount = 0;
    TellNotice();
    ReapEnded();
}

void WorkerPool::ListState() {
    Log.Clear();
    Board.ReopenIfReplaced();
    if (!Board.IsOpen()) {
        Log.Append("cannot read the channel board: " + Board.Error());
        return;
    }
    const auto slots = Board.ReadAllSlots();
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        const SlotRead& slot = slots[static_cast<std::size_t>(i)];
        Log.Append(std::to_string(i) + ":" + (slot.Busy ? BusySlot : slot.Text));
    }
    TellNotice();
}

void WorkerPool::EndWorker(std::int32_t channel) {
    if (channel < 0 || channel >= WorkerCount) return;
    // Closing a console is the operator's wish: the worker is not restarted.
    Fire(channel, ChannelEvent::StopAsked);
}

void WorkerPool::ReapEnded() {
    for (std::int32_t i = 0; i < ChannelCount; ++i) HandleReady(i);
    std::erase_if(Ending, [](platform::Process& handle) { return handle.TryReap(); });
}

void WorkerPool::Fire(std::int32_t channel, ChannelEvent event) {
    auto& status = Channels[static_cast<std::size_t>(channel)];
    const ChannelMove move = NextMove(status.State, event, RestartOn);
    if (move.Action == ChannelAction::Ignore) return;
    status.State = move.Next;
    switch (move.Action) {
        case ChannelAction::None:
        case ChannelAction::Ignore:
            break;
        case ChannelAction::Spawn: {
            const bool started = Spawn(channel);
            Fire(channel, started ? ChannelEvent::Started : ChannelEvent::StartFailed);
            break;
        }
        case ChannelAction::Stop:
            WorkerHandles[static_cast<std::size_t>(channel)].RequestExit();
            status.Due = Now() + TerminateGrace;
            break;
        case ChannelAction::PlanRestart:
            PlanRestart(channel);
            break;
        case ChannelAction::CancelRestart:
            status.Due = {};
            status.StartWhenEnded = false;
            break;
        case ChannelAction::TellGivenUp:
            Log.Append(
                std::to_string(channel) + " process given up after " +
                std::to_string(status.RecentEnds.size()) + " ends in " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(Policy.GiveUpWindow).count()) +
                " s");
            break;
    }
}

bool WorkerPool::Spawn(std::int32_t channel) {
    auto& status = Channels[static_cast<std::size_t>(channel)];
    const std::string arguments =
        std::string(1, KindLetter(channel)) + " " + std::to_string(channel);
    platform::UniqueFd console;
    if (status.Shown && Consoles != nullptr)
        console = Consoles->OpenConsole(channel, "Lintack " + arguments);
    WorkerStart start =
        StartWorker(WorkerPath, arguments, !status.Shown, console.Get(), WorkerFolder);
    auto& handle = WorkerHandles[static_cast<std::size_t>(channel)];
    handle = std::move(start.Handle);
    ++Generation;
    status.StartError = std::move(start.Error);
    status.StartedAt = Now();
    status.Due = {};
    const bool started = static_cast<bool>(handle);
    // Told before the table moves on, so that the cause comes before what follows from it (a
    // channel given up after a restart that failed).
    const std::string number = std::to_string(channel);
    switch (Starting) {
        case StartKind::Create:
            Log.Append(started ? number + " process created!"
                               : number + " process could not be created: " + status.StartError);
            break;
        case StartKind::Restart:
            if (started) {
                ++status.Restarts;
                Log.Append(number + " process restarted (" +
                           (status.LastEnd ? EndedBy(*status.LastEnd) : std::string("ended")) +
                           ")");
            } else {
                Log.Append(number + " process could not be restarted: " + status.StartError);
            }
            break;
        case StartKind::Quiet:
            break;
    }
    return started;
}

void WorkerPool::PlanRestart(std::int32_t channel) {
    auto& status = Channels[static_cast<std::size_t>(channel)];
    const auto now = Now();
    std::erase_if(status.RecentEnds, [&](auto at) { return now - at >= Policy.GiveUpWindow; });
    status.RecentEnds.push_back(now);
    if (static_cast<int>(status.RecentEnds.size()) >= Policy.GiveUpEnds) {
        Fire(channel, ChannelEvent::GiveUp);
        return;
    }
    // 1 s after the first end, doubling with each further one, within the longest back-off.
    auto backoff = Policy.FirstBackoff;
    for (std::size_t i = 1; i < status.RecentEnds.size() && backoff < Policy.LongestBackoff; ++i)
        backoff *= 2;
    backoff = std::min(backoff, Policy.LongestBackoff);
    // Jitter, so that many workers that ended at once do not all start in the same instant.
    std::uniform_real_distribution<double> spread(1.0 - Policy.Jitter, 1.0 + Policy.Jitter);
    status.Due = now + std::chrono::milliseconds(static_cast<long long>(
                           static_cast<double>(backoff.count()) * spread(Random)));
}

void WorkerPool::NoteEnd(std::int32_t channel) {
    auto& status = Channels[static_cast<std::size_t>(channel)];
    const auto& handle = WorkerHandles[static_cast<std::size_t>(channel)];
    const auto now = Now();
    status.LastEnd = WorkerEnd{handle.ExitCode(), handle.TermSignal(), now, handle.StatusKnown()};
    // A worker that ran long enough has shown that the channel works: its count starts anew.
    if (now - status.StartedAt >= Policy.StableRun) status.RecentEnds.clear();
    const bool again = status.StartWhenEnded;
    status.StartWhenEnded = false;
    const bool byItself = status.State == ChannelState::Running;
    Fire(channel, ChannelEvent::Ended);
    if (ReportEnds && byItself && status.State == ChannelState::Ended)
        Log.Append(std::to_string(channel) + " process " + EndedBy(*status.LastEnd));
    if (again) {
        Starting = StartKind::Quiet;
        Fire(channel, ChannelEvent::Start);
        Starting = StartKind::Create;
    }
}

void WorkerPool::HandleReady(std::int32_t channel) {
    auto& handle = WorkerHandles[static_cast<std::size_t>(channel)];
    if (!handle || handle.Reaped() || !handle.TryReap()) return;
    ++Generation;
    NoteEnd(channel);
}

void WorkerPool::StopChannels(const std::vector<std::int32_t>& channels) {
    for (std::int32_t channel : channels)
        if (channel >= 0 && channel < WorkerCount) Fire(channel, ChannelEvent::StopAsked);
}

void WorkerPool::StartChannels(const std::vector<std::int32_t>& channels) {
    for (std::int32_t channel : channels) {
        if (channel < 0 || channel >= WorkerCount) continue;
        auto& status = Channels[static_cast<std::size_t>(channel)];
        if (status.State == ChannelState::Running || status.State == ChannelState::Stopping)
            continue;
        // The operator's start gives the channel a fresh count.
        status.RecentEnds.clear();
        Fire(channel, ChannelEvent::Start);
    }
}

void WorkerPool::RestartChannels(const std::vector<std::int32_t>& channels) {
    for (std::int32_t channel : channels) {
        if (channel < 0 || channel >= WorkerCount) continue;
        auto& status = Channels[static_cast<std::size_t>(channel)];
        if (status.State == ChannelState::Running || status.State == ChannelState::Stopping) {
            Fire(channel, ChannelEvent::StopAsked);
            status.StartWhenEnded = true;
        } else {
            StartChannels({channel});
        }
    }
}

std::vector<std::pair<int, std::int32_t>> WorkerPool::WatchedHandles() const {
    std::vector<std::pair<int, std::int32_t>> watched;
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        const auto& handle = WorkerHandles[static_cast<std::size_t>(i)];
        if (handle && !handle.Reaped()) watched.emplace_back(handle.Fd(), i);
    }
    return watched;
}

std::optional<CoreClock::time_point> WorkerPool::NextDue() const {
    std::optional<CoreClock::time_point> next;
    for (const auto& status : Channels)
        if ((status.State == ChannelState::Restarting || status.State == ChannelState::Stopping) &&
            status.Due != CoreClock::time_point{} && (!next || status.Due < *next))
            next = status.Due;
    return next;
}

void WorkerPool::RunDue() {
    const auto now = Now();
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        auto& status = Channels[static_cast<std::size_t>(i)];
        if (status.Due == CoreClock::time_point{} || status.Due > now) continue;
        status.Due = {};
        if (status.State == ChannelState::Stopping) {
            // Not ended within the grace: stopped, or deaf to the request.
            WorkerHandles[static_cast<std::size_t>(i)].Kill();
        } else if (status.State == ChannelState::Restarting) {
            Starting = StartKind::Restart;
            Fire(i, ChannelEvent::RestartDue);
            Starting = StartKind::Create;
        }
    }
}

void WorkerPool::CheckBoard() {
    Board.ReopenIfReplaced();
    Board.HasItsSize();
    TellNotice();
}

void WorkerPool::ObserveBoard() {
    Board.ReopenIfReplaced();
    const auto now = Now();
    auto slots = Board.ReadAllSlots();
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        SlotRead& slot = slots[static_cast<std::size_t>(i)];
        auto& seen = Texts[static_cast<std::size_t>(i)];
        seen.Busy = slot.Busy;
        if (slot.Busy) continue;
        if (slot.Text != seen.Text || seen.ChangedAt == CoreClock::time_point{}) {
            seen.Text = std::move(slot.Text);
            seen.ChangedAt = now;
        }
    }
    TellNotice();
}

bool WorkerPool::IsStuck(std::int32_t channel) const {
    const auto& status = Channels[static_cast<std::size_t>(channel)];
    const auto& seen = Texts[static_cast<std::size_t>(channel)];
    if (status.State != ChannelState::Running || seen.ChangedAt == CoreClock::time_point{})
        return false;
    // A worker that started after the text last changed has not had its chance yet.
    const auto since = std::max(seen.ChangedAt, status.StartedAt);
    return Now() - since >= StuckAfter;
}

std::string WorkerPool::DescribeState(std::int32_t channel) const {
    const auto& status = Channels[static_cast<std::size_t>(channel)];
    if (IsStuck(channel)) return "stuck";
    std::string words(StateName(status.State));
    switch (status.State) {
        case ChannelState::Ended:
            if (status.LastEnd) words += " (" + DescribeEnd(*status.LastEnd) + ")";
            break;
        case ChannelState::CouldNotStart:
            words += " (" + status.StartError + ")";
            break;
        case ChannelState::Restarting: {
            const auto left = std::chrono::ceil<std::chrono::seconds>(status.Due - Now());
            words += " in " + std::to_string(std::max<long long>(left.count(), 0)) + " s";
            break;
        }
        default:
            break;
    }
    return words;
}

std::string DescribeEnd(const WorkerEnd& end) {
    if (!end.Known) return "exit status unknown";
    if (end.ExitCode >= 0) return "code " + std::to_string(end.ExitCode);
    return "signal " + platform::SignalName(end.Signal);
}

std::string EndedBy(const WorkerEnd& end) {
    if (!end.Known) return "ended, exit status unknown";
    return "ended by " + DescribeEnd(end);
}

void WorkerPool::SetRestart(bool on) {
    RestartOn = on;
    if (on) return;
    for (std::int32_t i = 0; i < ChannelCount; ++i) Fire(i, ChannelEvent::RestartOff);
}

bool WorkerPool::AllGivenUp() const {
    if (WorkerCount == 0) return false;
    return std::all_of(Channels.begin(), Channels.end(), [](const ChannelStatus& status) {
        return status.State == ChannelState::GivenUp ||
               status.State == ChannelState::CouldNotStart;
    });
}
