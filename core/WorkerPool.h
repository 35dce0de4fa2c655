// The manager's 200 channels: which kind each has, the table of started workers, and the
// three operator commands on them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "board/ChannelPlan.h"
#include "board/Unitsharedmem.h"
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
// Listed instead of a text for a slot that another process held for too long.
extern const std::string BusySlot;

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
    // Collects workers that ended by themselves, so that none stays a zombie. Cheap; called
    // now and then by whoever runs the pool.
    void ReapEnded();

    SharedMem Board;
    std::array<platform::Process, ChannelCount> WorkerHandles;
    std::int32_t WorkerCount = 0;
    // How each channel's last terminated worker ended: its exit code, -1 when a signal ended
    // it, -2 while unknown.
    std::array<int, ChannelCount> ExitCodes;

private:
    // Why the workers cannot have the descriptors they need; empty when they can.
    std::string LackOfDescriptors(bool hideConsole) const;
    // Passes on what the board has to tell the operator.
    void TellNotice();

    WorkerLog& Log;
    WorkerConsoles* Consoles;
    // Workers told to end that had not ended when the terminate command returned.
    std::vector<platform::Process> Ending;
};
