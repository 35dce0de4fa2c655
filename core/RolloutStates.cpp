#include "core/RolloutStates.h"

namespace {

using S = RolloutState;
using A = RolloutAction;

// Rows: states in declaration order; columns: Begin, Ready, LastReady, TooLate, End.
constexpr RolloutMove Table[RolloutStateCount][RolloutEventCount] = {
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

}  // namespace

RolloutMove NextRolloutMove(RolloutState state, RolloutEvent event) {
    return Table[static_cast<int>(state)][static_cast<int>(event)];
}

std::string_view RolloutWord(RolloutState state) {
    switch (state) {
        case S::None:
            return "none";
        case S::Renewing:
            return "running";
        case S::Done:
            return "done";
        case S::Halted:
            return "halted";
        case S::Ended:
            return "ended";
    }
    return "";
}
