// The bank's own state, as one value with its own small table, as each channel has one: whether
// the 200 workers have been started, are being ended by "Kill Process", or are being ended with
// a start-all waiting for them. The pool looks every bank event up here, and does what the table
// says; nothing of it is spread over counters and flags.
#pragma once

#include <cstdint>

enum class BankState : std::uint8_t {
    Idle,             // no workers of this manager: before the first start-all, and after a kill
    Running,          // start-all has run: the channels are the operator's to act on
    Stopping,         // "Kill Process": its workers end, then the board is emptied
    StoppingToStart,  // the same, with a start-all asked meanwhile: it runs once they have ended
};
inline constexpr int BankStateCount = 4;

enum class BankEvent : std::uint8_t {
    StartAll,  // "Create Process", start-all
    Kill,      // "Kill Process", kill-all, closing the manager
    KillDone,  // every worker the kill stopped has ended (or been given up on), the board emptied
};
inline constexpr int BankEventCount = 3;

enum class BankAction : std::uint8_t {
    None,          // only the state changes
    Ignore,        // the event means nothing in this state
    StartWorkers,  // start every channel's worker; a start refused leaves the bank idle
    StopWorkers,   // ask every worker to end, then kill those that do not, then empty the board
};

struct BankMove {
    BankState Next;
    BankAction Action;
};

BankMove NextBankMove(BankState state, BankEvent event);
