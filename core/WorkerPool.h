// The manager's 200 channels: which kind each has, the table of started workers, and the
// three operator commands on them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "board/ChannelPlan.h"
#include "board/Unitsharedmem.h"
#include "core/ChannelStates.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

// Where the pool reports its progress, a line at a time.
class WorkerLog {
public:
    virtual ~WorkerLog() = default;
    virtual void Clear() = 0;
    virtual void Append(const std::string& line) = 0;
};

// Where shown workers write their output: a console of their own, given by the window.
class WorkerConsoles {
public:
    virtual ~WorkerConsoles() = default;
    // The descriptor the worker of `channel` is to write to; an invalid one sends its output
    // wherever the manager's own goes.
    virtual platform::UniqueFd OpenConsole(std::int32_t channel, const std::string& title) = 0;
};

// Relative to the manager's current directory.
extern const std::string WorkerPath;

using CoreClock = std::chrono::steady_clock;

// How a worker ended.
struct WorkerEnd {
    int ExitCode = -1;  // -1 when a signal ended it, or when the status is unknown
    int Signal = 0;
    CoreClock::time_point At{};
    bool Known = true;  // false when the kernel took the status before we could
};
// "code 3", "signal KILL" or "exit status unknown".
std::string DescribeEnd(const WorkerEnd& end);
// "ended by code 3", "ended by signal KILL" or "ended, exit status unknown".
std::string EndedBy(const WorkerEnd& end);

// What the pool knows of one channel beyond its process.
struct ChannelStatus {
    ChannelState State = ChannelState::NotStarted;
    CoreClock::time_point StartedAt{};
    int Restarts = 0;
    std::optional<WorkerEnd> LastEnd;
    std::string StartError;  // why the last start failed
    // When the restart is due (Restarting), or when a worker asked to stop is killed (Stopping).
    CoreClock::time_point Due{};
    std::vector<CoreClock::time_point> RecentEnds;  // ends counted towards giving up
    bool Shown = false;                             // started with a console
    bool StartWhenEnded = false;                    // an operator's restart, waiting for the end
};

// The last text seen in a channel's slot, and since when it stands.
struct ChannelText {
    std::string Text;
    bool Busy = false;
    CoreClock::time_point ChangedAt{};
};

// The restart policy: back-off from 1 s, doubling up to 60 s, with a jitter of a fifth either
// way; a channel that ended 5 times within 60 s is given up; a run of 60 s clears its count.
struct RestartPolicy {
    std::chrono::milliseconds FirstBackoff{1000};
    std::chrono::milliseconds LongestBackoff{60000};
    double Jitter = 0.2;
    int GiveUpEnds = 5;
    std::chrono::milliseconds GiveUpWindow{60000};
    std::chrono::milliseconds StableRun{60000};
};
// A text stuck for this long marks a running worker as stuck (stopped, or hung).
constexpr std::chrono::seconds StuckAfter{3};

class WorkerPool {
public:
    explicit WorkerPool(WorkerLog& log, WorkerConsoles* consoles = nullptr);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Ends whatever workers are left, so that no process outlives its table.
    ~WorkerPool();

    // Starts a worker for every channel, unless they run already.
    void StartAllWorkers(bool hideConsole);
    // Ends every worker in the table and empties the board.
    void KillAllWorkers();
    // Replaces the log with one line per channel: its number and its slot's text, or BusySlot
    // for a slot that another process held for too long.
    void ListState();

    // Asks the worker of `channel` to end, as closing its console does; the table keeps it.
    void EndWorker(std::int32_t channel);
    // Collects workers that ended, so that none stays a zombie. Cheap; for whoever runs the
    // pool without watching its handles.
    void ReapEnded();

    // Actions on single channels of the started table, as the operator picks them: stop
    // (SIGTERM, then SIGKILL after the grace), start one whose worker is not running, and
    // restart (stop, then start once it has ended).
    void StopChannels(const std::vector<std::int32_t>& channels);
    void StartChannels(const std::vector<std::int32_t>& channels);
    void RestartChannels(const std::vector<std::int32_t>& channels);
    // Whether workers that end by themselves are started again. Turning it off drops every
    // restart still waiting for its back-off: those channels end.
    void SetRestart(bool on);
    bool RestartEnabled() const { return RestartOn; }

    // For the driver that runs the pool (an event loop): the handles to watch, with their
    // channels; the number changes whenever that set does.
    std::vector<std::pair<int, std::int32_t>> WatchedHandles() const;
    std::uint64_t WatchGeneration() const { return Generation; }
    // The handle of `channel` turned readable: its worker ended.
    void HandleReady(std::int32_t channel);
    // When RunDue has work next: a restart, or a kill after the grace.
    std::optional<CoreClock::time_point> NextDue() const;
    void RunDue();

    // Reads every slot (bounded as a list is) and notes which texts changed.
    void ObserveBoard();
    // Looks whether another program removed, replaced or resized the board, and logs it once;
    // cheap enough for once a second.
    void CheckBoard();
    // Whether a worker that ends by itself, with nothing to restart it, gets a log line; for a
    // manager without a window, whose log is all the operator sees.
    bool ReportEnds = false;
    bool IsStuck(std::int32_t channel) const;
    // True once the table holds workers and every channel has been given up or could not be
    // started: nothing runs, and nothing will start by itself.
    bool AllGivenUp() const;
    // The channel's state in words, with its detail: "ended (signal KILL)", "restarting in 3 s".
    std::string DescribeState(std::int32_t channel) const;

    std::array<ChannelStatus, ChannelCount> Channels;
    std::array<ChannelText, ChannelCount> Texts;
    RestartPolicy Policy;
    // The pool's clock, and the jitter's source; tests replace them.
    std::function<CoreClock::time_point()> Now = [] { return CoreClock::now(); };
    std::mt19937 Random{std::random_device{}()};

    // The folder the workers start in, where WorkerPath is found; empty: the current directory.
    std::string WorkerFolder;
    SharedMem Board;
    std::array<platform::Process, ChannelCount> WorkerHandles;
    std::int32_t WorkerCount = 0;
    // How each channel's last terminated worker ended: its exit code, -1 when a signal ended
    // it, -2 while unknown.
    std::array<int, ChannelCount> ExitCodes;

private:
    // Moves `channel` by `event` through the state table, and does what the table says.
    void Fire(std::int32_t channel, ChannelEvent event);
    // Starts the worker of `channel` and logs how that went; true when it runs.
    bool Spawn(std::int32_t channel);
    void PlanRestart(std::int32_t channel);
    // Notes how the worker of `channel` ended, once it is reaped.
    void NoteEnd(std::int32_t channel);
    // Why the workers cannot have the descriptors they need; empty when they can.
    std::string LackOfDescriptors(bool hideConsole) const;
    // Passes on what the board has to tell the operator.
    void TellNotice();

    WorkerLog& Log;
    WorkerConsoles* Consoles;
    bool RestartOn = false;
    // What a start is, for its log line: a created worker, a restart after an end, or an
    // operator's restart, which the log does not show.
    enum class StartKind { Create, Restart, Quiet } Starting = StartKind::Create;
    std::uint64_t Generation = 0;
    // Workers told to end that had not ended when the terminate command returned.
    std::vector<platform::Process> Ending;
};
