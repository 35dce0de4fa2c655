// The bank's state as one program of the manager hands it to the next, when the manager runs its
// program anew in the same process (corvanectl reexec): every channel with its worker's
// descriptors, its restart count, back-off and ring of output, the bank's kill under way, the
// rolling restart under way (or how the last one ended), the settings changed since the start,
// the log, and the control socket. The workers are children
// of the process, not of the program, so they run on meanwhile; the descriptors keep their
// numbers across the exec, and the state names them.
//
// On the wire: nlohmann's JSON model in CBOR (a worker's output is bytes, which JSON text cannot
// carry), an object whose "format" names this layout and whose "version" its revision. A
// reader takes only the version it was written for: a layout it does not know is refused whole,
// before anything of it is acted on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/ChannelPlan.h"
#include "board/SlotHistory.h"
#include "core/BankStates.h"
#include "core/ChannelInfo.h"
#include "core/ChannelOutput.h"
#include "core/ChannelTable.h"
#include "core/LogHistory.h"
#include "core/Rollout.h"
#include "platform/file_identity.h"

// What the "format" member says; the version goes up with every change of what follows.
inline constexpr const char* HandoverFormat = "corvane-handover";
inline constexpr int HandoverVersion = 1;
// The environment entry that carries the descriptor of the state to the new program.
inline constexpr const char* HandoverVariable = "CORVANE_HANDOVER";

// A worker's process as the old program held it: its number and its descriptors, by number.
struct HandedWorker {
    int Pid = 0;
    int Handle = -1;  // its pidfd; -1: none (no worker was started)
    int Output = -1;  // the read end of its output's pipe; -1: none
    bool Reaped = false;
    // The program file it runs, as it was noted once its exec was through: a worker caught
    // before that would read as the old manager's program to the new one.
    std::string Program;
    std::optional<platform::FileIdentity> ProgramFile;
    bool ProgramKnown = false;
    bool Outdated = false;
};

struct HandedChannel {
    ChannelTable::ChannelStatus Status;
    HandedWorker Worker;
    OutputRing::Kept Output;
    SlotHistory::Slot Slot;
};

struct HandedBank {
    // Who wrote it.
    std::string Program;
    std::string Version;

    BankState Bank = BankState::Idle;
    CoreClock::time_point KillDeadline{}, TerminatesDue{}, LastTerminates{};
    bool KillClearsBoard = true;
    bool QueuedHideConsole = true;
    // A start-all under way in turns: the channels from QueuedStarts on wait for theirs.
    std::int32_t QueuedStarts = ChannelCount;
    CoreClock::time_point LastQueuedStarts{};
    std::uint64_t KillsDone = 0;

    bool RestartOn = false;
    std::optional<std::chrono::seconds> Watchdog;
    RestartPolicy Policy;
    long long ArsRestarts = 0, FaxRestarts = 0;
    std::vector<std::pair<std::int32_t, int>> Terminates;  // channel, pid
    std::vector<HandedChannel> Channels;                   // ChannelCount of them
    std::vector<HandedWorker> Apart;
    CoreClock::time_point BoardLooked{};

    std::vector<LogHistory::Line> Log;
    std::uint64_t LogWritten = 0;

    // The control socket: its listening descriptor, where it is, and the client that asked for
    // the exec, whom the new program answers (its reply's id, as JSON text).
    int Listener = -1;
    std::string SocketPath;
    unsigned long long SocketDevice = 0, SocketInode = 0;
    int Asker = -1;
    std::string AskerId;
    unsigned AskerUser = 0;
    int AskerPid = 0;

    // The descriptor the new program was run from, which it closes.
    int ProgramHandle = -1;

    // The rolling restart under way, or how the last one ended; State None when none was asked.
    Rollout Rolling;
};

// The state as bytes, and back. Decode throws std::runtime_error saying why, for anything that
// is not a state of this format and version, or not a whole and sound one.
std::string EncodeHandover(const HandedBank& bank);
HandedBank DecodeHandover(std::string_view bytes);
