#include "core/BankStates.h"

BankMove NextBankMove(BankState state, BankEvent event) {
    using S = BankState;
    using A = BankAction;
    // Rows: states in declaration order; columns: StartAll, Kill, KillDone.
    static constexpr BankMove moves[BankStateCount][BankEventCount] = {
        /* Idle */ {
            {S::Running, A::StartWorkers}, {S::Stopping, A::StopWorkers}, {S::Idle, A::Ignore}},
        /* Running: a second start-all does nothing, not even log */
        {{S::Running, A::Ignore}, {S::Stopping, A::StopWorkers}, {S::Running, A::Ignore}},
        /* Stopping: a start waits for the workers to end, so that emptying the board after them
           cannot wipe the texts of the new ones */
        {{S::StoppingToStart, A::None}, {S::Stopping, A::Ignore}, {S::Idle, A::None}},
        /* StoppingToStart: a kill asked after the start is the operator's last word */
        {{S::StoppingToStart, A::Ignore}, {S::Stopping, A::None}, {S::Running, A::StartWorkers}},
    };
    return moves[static_cast<int>(state)][static_cast<int>(event)];
}
