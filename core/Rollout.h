// The rolling restart: the named channels renewed a batch at a time, a batch ready once each of
// its new workers has posted a new text to its slot (the board is the readiness signal), the next
// begun only then, and never more of the named channels without a running worker than the
// operator allows. A batch not ready in time halts it, with nothing more touched.
//
// Its state is the plain value Rollout, which holds everything it goes on from: a manager that
// hands its bank on writes it out, and the next one reads it back (Restore).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/BoardObserver.h"
#include "core/ChannelTable.h"
#include "core/Clock.h"
#include "core/RolloutStates.h"
#include "core/Signal.h"

// What the operator may ask of one: at most this many channels down at once, and a batch ready
// within this many seconds.
inline constexpr std::int32_t DefaultMostDown = 10;
inline constexpr std::int32_t LargestMostDown = ChannelCount;
inline constexpr std::chrono::seconds DefaultReadyWithin{10};
inline constexpr std::chrono::seconds ShortestReadyWithin{1};
inline constexpr std::chrono::seconds LongestReadyWithin{3600};

struct RolloutRequest {
    std::vector<std::int32_t> Channels;
    std::int32_t MostDown = DefaultMostDown;
    std::chrono::seconds ReadyWithin = DefaultReadyWithin;
    std::string AskedBy;  // who asked, in words: "uid 1000 (process 4711)", "the Channels window"
};

// Why `request`'s numbers cannot be taken; empty when they can.
std::string RolloutRangeProblem(std::int32_t mostDown, std::chrono::seconds readyWithin);

struct Rollout {
    RolloutState State = RolloutState::None;
    RolloutRequest Asked;
    // Asked.Channels[Next...] are not yet touched.
    std::size_t Next = 0;
    int Batch = 0;    // the batch under way, or the last one; from 1
    int Batches = 0;  // as many as there will be, as far as is known now
    std::size_t Renewed = 0;
    // The batch under way: each channel with the text its slot held once its old worker had
    // gone and the slot was emptied (empty, as a rule; nothing yet while that worker runs), and
    // whether its new worker has posted another since.
    struct Member {
        std::int32_t Channel = 0;
        std::optional<std::string> TextBefore;
        bool Ready = false;
        bool operator==(const Member&) const = default;
    };
    std::vector<Member> Current;
    CoreClock::time_point BatchBegan{};  // or since when it waits for room for one
    CoreClock::time_point LastLook{};
    // Named channels that had no running worker as it began: started once, as a restart does.
    std::vector<std::int32_t> WereDown;
    // Once it halted: the channels that were not ready, and in words where and why.
    std::vector<std::int32_t> NotReady;
    std::string Outcome;
    bool operator==(const Rollout&) const = default;

    // "batch 3 of 20, 20 of 200 channels renewed"
    std::string Progress() const;
};

class RollingRestart {
public:
    // `moved` is told whenever the rollout moves: begun, a batch begun, done, halted, ended.
    RollingRestart(ChannelTable& table, BoardObserver& board, WorkerLog& log,
                   Signal<std::int32_t>& channelMoved, Signal<>& moved);

    // Begins a rollout of `request` (its numbers checked, its channels the started table's);
    // why not, when it cannot.
    std::string Begin(RolloutRequest request, CoreClock::time_point now);
    // Ends the rollout under way, telling `why` ("ended by Kill Process"); nothing when none
    // runs. What was restarted goes on as it would.
    void End(const std::string& why);
    bool Running() const { return Value.State == RolloutState::Renewing; }

    // When Look has work next; nothing while no rollout runs.
    std::optional<CoreClock::time_point> Due() const;
    // Looks at the batch's slots: marks the channels whose new workers posted, begins the next
    // batch when this one is ready, halts when it is late.
    void Look(CoreClock::time_point now);

    const Rollout& Now() const { return Value; }
    // Takes over a rollout written out by another manager of this bank.
    void Restore(Rollout value) { Value = std::move(value); }

private:
    void Fire(RolloutEvent event, CoreClock::time_point now);
    // Restarts the next channels, as many as there is room for; false when there is none.
    bool StartBatch(CoreClock::time_point now);
    // Whether `channel` has no running worker.
    bool Down(std::int32_t channel) const;
    // Whether `channel`, of the batch, will not come back by itself.
    bool Lost(std::int32_t channel) const;
    void CaptureText(Rollout::Member& member);
    void Halt(std::vector<std::int32_t> notReady, const std::string& why);

    ChannelTable& Table;
    BoardObserver& Board;
    WorkerLog& Log;
    Signal<>& Moved;
    Connection ChannelWatch;
    Rollout Value;
};
