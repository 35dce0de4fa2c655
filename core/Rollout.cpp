#include "core/Rollout.h"

#include <algorithm>

#include "core/ChannelList.h"

namespace {

using namespace std::chrono_literals;

// How often the batch's slots are looked at: often while its new workers are expected to post
// any moment, seldom once they are late. Only the slots of the batch's channels not yet ready
// are read, each a lock and a copy.
CoreClock::duration LookEvery(CoreClock::duration age) {
    if (age < 200ms) return 1ms;
    if (age < 2s) return 10ms;
    return 100ms;
}

std::string Seconds(std::chrono::seconds span) { return std::to_string(span.count()) + " s"; }

}  // namespace

std::string RolloutRangeProblem(std::int32_t mostDown, std::chrono::seconds readyWithin) {
    if (mostDown < 1 || mostDown > LargestMostDown)
        return "at most 1 to " + std::to_string(LargestMostDown) +
               " channels may be down at once, not " + std::to_string(mostDown);
    if (readyWithin < ShortestReadyWithin || readyWithin > LongestReadyWithin)
        return "a batch must be ready within " + std::to_string(ShortestReadyWithin.count()) +
               " to " + std::to_string(LongestReadyWithin.count()) + " seconds, not " +
               std::to_string(readyWithin.count());
    return {};
}

std::string Rollout::Progress() const {
    return "batch " + std::to_string(Batch) + " of " + std::to_string(Batches) + ", " +
           std::to_string(Renewed) + " of " + std::to_string(Asked.Channels.size()) +
           " channels renewed";
}

RollingRestart::RollingRestart(ChannelTable& table, BoardObserver& board, WorkerLog& log,
                               Signal<std::int32_t>& channelMoved, Signal<>& moved)
    : Table(table), Board(board), Log(log), Moved(moved) {
    ChannelWatch = channelMoved.Connect([this](std::int32_t channel) {
        if (!Running()) return;
        for (auto& member : Value.Current)
            if (member.Channel == channel && !member.TextBefore && Down(channel))
                CaptureText(member);
    });
}

bool RollingRestart::Down(std::int32_t channel) const {
    const ChannelState state = Table.State(channel);
    return state != ChannelState::Running && state != ChannelState::Stopping;
}

bool RollingRestart::Lost(std::int32_t channel) const {
    const ChannelInfo info = Table.Info(channel, {});
    switch (info.State) {
        case ChannelState::Ended:
        case ChannelState::GivenUp:
        case ChannelState::NotStarted:
            return true;
        case ChannelState::CouldNotStart:
            return info.RestartDue == CoreClock::time_point{};
        default:
            return false;
    }
}

void RollingRestart::CaptureText(Rollout::Member& member) {
    // Its old worker has gone and the new one is not there yet. The slot is emptied, so that
    // any text in it from now on is the new worker's: its first text may well be the one the
    // old worker last posted (a worker restarted within its first second, say). Where the slot
    // cannot be written, the text left there is what the new one must differ from.
    if (Board.ClearSlot(member.Channel)) {
        member.TextBefore = std::string();
        return;
    }
    const SlotRead slot = Board.ReadOne(member.Channel);
    member.TextBefore = slot.Read ? slot.Text : Board.Text(member.Channel);
}

std::string RollingRestart::Begin(RolloutRequest request, CoreClock::time_point now) {
    if (auto problem = RolloutRangeProblem(request.MostDown, request.ReadyWithin); !problem.empty())
        return problem;
    if (request.Channels.empty()) return "a rolling restart needs channels to renew";
    std::sort(request.Channels.begin(), request.Channels.end());
    request.Channels.erase(std::unique(request.Channels.begin(), request.Channels.end()),
                           request.Channels.end());
    if (NextRolloutMove(Value.State, RolloutEvent::Begin).Action == RolloutAction::Refuse)
        return "a rolling restart of " + NameChannels(SetOf(Value.Asked.Channels)) +
               " runs already, asked by " + Value.Asked.AskedBy + " (" + Value.Progress() +
               "); end it with corvanectl restart --abort";
    Rollout next;
    next.Asked = std::move(request);
    const auto total = static_cast<int>(next.Asked.Channels.size());
    next.Batches = (total + next.Asked.MostDown - 1) / next.Asked.MostDown;
    for (std::int32_t channel : next.Asked.Channels)
        if (Down(channel)) next.WereDown.push_back(channel);
    Value = std::move(next);
    Log.Append("rolling restart of " + NameChannels(SetOf(Value.Asked.Channels)) + " asked by " +
               Value.Asked.AskedBy + ": " + std::to_string(Value.Asked.MostDown) +
               " at a time, each batch to post within " + Seconds(Value.Asked.ReadyWithin));
    if (!Value.WereDown.empty())
        Log.Append("rolling restart: " + NameChannels(SetOf(Value.WereDown)) +
                   " had no running worker (stopped, ended or given up); each is started once");
    Fire(RolloutEvent::Begin, now);
    return {};
}

void RollingRestart::End(const std::string& why) {
    if (!Running()) return;
    Value.Outcome = "rolling restart " + why + " (" + Value.Progress() + ")";
    Fire(RolloutEvent::End, {});
}

void RollingRestart::Fire(RolloutEvent event, CoreClock::time_point now) {
    const RolloutMove move = NextRolloutMove(Value.State, event);
    if (move.Action == RolloutAction::Ignore || move.Action == RolloutAction::Refuse) return;
    Value.State = move.Next;
    switch (move.Action) {
        case RolloutAction::None:
        case RolloutAction::Ignore:
        case RolloutAction::Refuse:
            break;
        case RolloutAction::StartBatch:
            // Without room for a batch, it waits for some from now.
            Value.Current.clear();
            Value.BatchBegan = now;
            Value.LastLook = now;
            StartBatch(now);
            break;
        case RolloutAction::Halt:
            Log.Append(Value.Outcome);
            Value.Current.clear();
            break;
        case RolloutAction::Finish:
            Value.Current.clear();
            Value.Outcome = "rolling restart of " + NameChannels(SetOf(Value.Asked.Channels)) +
                            " done: " + std::to_string(Value.Renewed) + " channels renewed in " +
                            std::to_string(Value.Batch) + " batches";
            Log.Append(Value.Outcome);
            break;
        case RolloutAction::Stop:
            Value.Current.clear();
            Log.Append(Value.Outcome);
            break;
    }
    Moved.Emit();
}

bool RollingRestart::StartBatch(CoreClock::time_point now) {
    const auto& named = Value.Asked.Channels;
    const auto mostDown = static_cast<std::size_t>(Value.Asked.MostDown);
    // Channels already down go first: taking them costs no channel that runs.
    std::vector<std::int32_t> batch;
    for (std::size_t i = Value.Next; i < named.size() && batch.size() < mostDown; ++i)
        if (Down(named[i])) batch.push_back(named[i]);
    // Every named channel down outside the batch counts against the room for it: one renewed
    // before that ended since, say, or one down among those left.
    std::size_t downElsewhere = 0;
    for (std::int32_t channel : named)
        if (Down(channel) && std::find(batch.begin(), batch.end(), channel) == batch.end())
            ++downElsewhere;
    for (std::size_t i = Value.Next; i < named.size(); ++i) {
        if (batch.size() + downElsewhere >= mostDown) break;
        if (!Down(named[i])) batch.push_back(named[i]);
    }
    // No room: it waits for the channels that are down to come back, within the same time.
    if (batch.empty()) return false;
    Value.BatchBegan = now;
    // What is left untouched keeps its order.
    std::vector<std::int32_t> rest;
    for (std::size_t i = Value.Next; i < named.size(); ++i)
        if (std::find(batch.begin(), batch.end(), named[i]) == batch.end())
            rest.push_back(named[i]);
    std::sort(batch.begin(), batch.end());
    auto& order = Value.Asked.Channels;
    order.resize(Value.Next);
    order.insert(order.end(), batch.begin(), batch.end());
    order.insert(order.end(), rest.begin(), rest.end());
    Value.Next += batch.size();
    ++Value.Batch;
    Value.Batches = std::max(
        Value.Batch, Value.Batch + static_cast<int>((rest.size() + mostDown - 1) / mostDown));
    for (std::int32_t channel : batch) {
        Rollout::Member member;
        member.Channel = channel;
        if (Down(channel)) CaptureText(member);
        Value.Current.push_back(std::move(member));
    }
    Log.Append("rolling restart: batch " + std::to_string(Value.Batch) + " of " +
               std::to_string(Value.Batches) + ", " + NameChannels(SetOf(batch)));
    // A down channel is started, a running one stopped and started once it has ended.
    for (std::int32_t channel : batch) Table.Restart(channel, now);
    return true;
}

std::optional<CoreClock::time_point> RollingRestart::Due() const {
    if (!Running()) return std::nullopt;
    const auto late = Value.BatchBegan + Value.Asked.ReadyWithin;
    if (Value.Current.empty()) return std::min(late, Value.LastLook + 100ms);
    return std::min(late, Value.LastLook + LookEvery(Value.LastLook - Value.BatchBegan));
}

void RollingRestart::Look(CoreClock::time_point now) {
    if (!Running()) return;
    Value.LastLook = now;
    if (Value.Current.empty()) {
        // Waiting for room: begun once the channels down outside any batch are back.
        if (StartBatch(now)) {
            Moved.Emit();
            return;
        }
        std::vector<std::int32_t> down;
        for (std::int32_t channel : Value.Asked.Channels)
            if (Down(channel)) down.push_back(channel);
        if (now - Value.BatchBegan >= Value.Asked.ReadyWithin)
            Halt(down, "were not back within " + Seconds(Value.Asked.ReadyWithin) +
                           ", and no more may be down at once");
        return;
    }
    std::vector<std::int32_t> lost;
    bool allReady = true;
    const std::size_t renewedBefore = Value.Renewed;
    for (auto& member : Value.Current) {
        if (member.Ready) continue;
        if (member.TextBefore && Table.State(member.Channel) == ChannelState::Running) {
            const SlotRead slot = Board.ReadOne(member.Channel);
            if (slot.Read && !slot.Text.empty() && slot.Text != *member.TextBefore) {
                member.Ready = true;
                ++Value.Renewed;
                continue;
            }
        }
        if (member.TextBefore && Lost(member.Channel)) lost.push_back(member.Channel);
        allReady = false;
    }
    if (allReady) {
        Fire(Value.Next >= Value.Asked.Channels.size() ? RolloutEvent::LastReady
                                                       : RolloutEvent::Ready,
             now);
        return;
    }
    std::vector<std::int32_t> notReady;
    for (const auto& member : Value.Current)
        if (!member.Ready) notReady.push_back(member.Channel);
    if (lost.empty() && now - Value.BatchBegan < Value.Asked.ReadyWithin) {
        if (Value.Renewed != renewedBefore) Moved.Emit();
        return;
    }
    if (!lost.empty()) {
        Halt(notReady, "did not post: " + NameChannels(SetOf(lost)) +
                           " lost their workers, and nothing starts new ones");
    } else {
        Halt(notReady, "did not post within " + Seconds(Value.Asked.ReadyWithin));
    }
}

void RollingRestart::Halt(std::vector<std::int32_t> notReady, const std::string& why) {
    Value.NotReady = std::move(notReady);
    Value.Outcome = "rolling restart halted at batch " + std::to_string(Value.Batch) + ": " +
                    NameChannels(SetOf(Value.NotReady)) + " " + why +
                    "; nothing more is touched (" + std::to_string(Value.Renewed) + " of " +
                    std::to_string(Value.Asked.Channels.size()) +
                    " channels renewed), and they are left to the restart policy";
    Fire(RolloutEvent::TooLate, {});
}
