#include "core/RolloutStates.h"

RolloutMove NextRolloutMove(RolloutState state, RolloutEvent event) {
    using S = RolloutState;
    using A = RolloutAction;
    // Rows: states in declaration order; columns: Begin, Ready, LastReady, TooLate, End.
    static constexpr RolloutMove moves[RolloutStateCount][RolloutEventCount] = {
        /* None */
        {{S::Renewing, A::StartBatch},
         {S::None, A::Ignore},
         {S::None, A::Ignore},
         {S::None, A::Ignore},
         {S::None, A::Ignore}},
        /* Renewing: one rollout at a time, so that no two count the channels down each their own */
        {{S::Renewing, A::Refuse},
         {S::Renewing, A::StartBatch},
         {S::Done, A::Finish},
         {S::Halted, A::Halt},
         {S::Ended, A::Stop}},
        /* Done, Halted, Ended: what is left of the last one is only there to be told */
        {{S::Renewing, A::StartBatch},
         {S::Done, A::Ignore},
         {S::Done, A::Ignore},
         {S::Done, A::Ignore},
         {S::Done, A::Ignore}},
        {{S::Renewing, A::StartBatch},
         {S::Halted, A::Ignore},
         {S::Halted, A::Ignore},
         {S::Halted, A::Ignore},
         {S::Halted, A::Ignore}},
        {{S::Renewing, A::StartBatch},
         {S::Ended, A::Ignore},
         {S::Ended, A::Ignore},
         {S::Ended, A::Ignore},
         {S::Ended, A::Ignore}},
    };
    return moves[static_cast<int>(state)][static_cast<int>(event)];
}

std::string_view RolloutWord(RolloutState state) {
    switch (state) {
        case RolloutState::None:
            return "none";
        case RolloutState::Renewing:
            return "running";
        case RolloutState::Done:
            return "done";
        case RolloutState::Halted:
            return "halted";
        case RolloutState::Ended:
            return "ended";
    }
    return "";
}
