// The workers' processes: at most one per channel, each watched through its handle until it
// has ended and been reaped, and those told to end that outlived their channel's entry. It knows
// processes, not what the operator wants of them: the channel table decides.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/ChannelPlan.h"
#include "core/ChannelInfo.h"
#include "core/Driven.h"
#include "core/WorkerLauncher.h"
#include "platform/event_set.h"
#include "platform/file_identity.h"

// Where shown workers' output is shown: a console of their own, given by the window, which
// shows what the channel's ring holds and what comes after.
class WorkerConsoles {
public:
    // Opens the console of the worker just started for `channel`, titled `title`.
    virtual void ShowConsole(std::int32_t channel, const std::string& title) = 0;

protected:
    ~WorkerConsoles() = default;
};

struct HandedWorker;

class WorkerProcesses {
public:
    WorkerProcesses(Launcher launcher, WorkerConsoles* consoles);
    WorkerProcesses(const WorkerProcesses&) = delete;
    WorkerProcesses& operator=(const WorkerProcesses&) = delete;
    // Kills whatever still runs, so that no worker outlives the manager's table; it waits for
    // none of them (the manager ends its workers through its loop before it goes).
    ~WorkerProcesses();

    // Starts a worker for `channel`, in place of the ended one it may have had; a shown one gets
    // a console when there is a window to show it. Empty when it runs; why not, when it does not.
    std::string Start(std::int32_t channel, bool shown);
    // The starts from here on belong to a new batch: one command, or one turn of the loop. What
    // they share (the program checked, the folder opened) is worked out once per batch.
    void NewBatch() { ++Batch; }
    // SIGTERM, to a worker put back at the manager's own priority first: it wakes to end, and
    // at its raised priority many ending at once would take the processors from the manager's
    // loop (and the window's) for as long as they take.
    std::error_code RequestExit(std::int32_t channel) const;
    std::error_code Kill(std::int32_t channel) const;  // SIGKILL
    // Whether the worker of `channel` has been started and not yet reaped.
    bool Alive(std::int32_t channel) const;
    // Whether a worker was ever started for `channel` since the last Forget.
    bool Started(std::int32_t channel) const;
    int Pid(std::int32_t channel) const;  // 0 when none is alive
    // Gives up the channel's entry: a worker still alive is kept apart, watched and reaped when
    // it ends, and counts for nothing any more.
    void Forget(std::int32_t channel);

    // What a loop watches for all the workers: two sets the kernel keeps, one readable once a
    // worker has ended (EndsToken), one while a worker's output waits to be read (OutputToken),
    // the latter left out while the outputs rest. A turn costs what is ready, not 400 looks.
    static constexpr std::uint64_t EndsToken = 1;
    static constexpr std::uint64_t OutputToken = 2;
    std::vector<Watch> Watches() const;
    std::uint64_t WatchGeneration() const { return Generation; }
    // The handles (for Reap) of the workers that have ended and not been reaped.
    std::vector<std::uint64_t> EndsReady() const;
    // The channels whose worker's output waits to be read, at most `most`; the rest are given
    // at the next call.
    std::vector<std::int32_t> OutputsReady(std::size_t most) const;
    // While the outputs rest, a loop does not wake for them; what comes meanwhile waits in the
    // pipes, and an end still reads its worker's all.
    void RestOutputs(bool rest);
    bool OutputsResting() const { return Resting; }
    // How many handles and pipes are watched: one of each per live worker, and a handle for
    // each kept apart.
    std::size_t WatchedCount() const;
    // Appends to `into` up to `most` bytes of what the worker of `channel` wrote, without
    // waiting; `ended` once its output has ended (or cannot be read), when the pipe is closed.
    void ReadOutput(std::int32_t channel, std::string& into, std::size_t most, bool& ended);
    // Stops reading the output of `channel`'s worker: it has ended, and whatever it left
    // holding the pipe writes for nobody.
    void CloseOutput(std::int32_t channel);
    // The handle watched with `token` turned readable. The channel and how its worker ended,
    // once it is reaped; nothing for a worker kept apart, or one that has not ended after all.
    std::optional<std::pair<std::int32_t, WorkerEnd>> Reap(std::uint64_t token,
                                                           CoreClock::time_point now);
    // Whether any worker started here is alive: one of a channel, or one kept apart.
    bool AnyAlive() const;

    // Looks whether the program file each running worker was started from is still the one at
    // its path: one look at each path (they share one, as a rule) and none per worker, whose
    // own program was noted as it started. True when the set of outdated workers changed.
    bool CheckPrograms();
    // Whether the worker of `channel` runs a program file that has since been replaced at its
    // path (or removed from it), as of the last CheckPrograms.
    bool Outdated(std::int32_t channel) const;
    // The program path of the outdated workers, for the log; empty while none is.
    const std::string& OutdatedProgram() const { return ReplacedProgram; }

    // The worker of `channel` by its descriptors, for the program that takes the manager over.
    HandedWorker Save(std::int32_t channel) const;
    std::vector<HandedWorker> SaveApart() const;
    // Takes over the worker an earlier program of this manager left for `channel` (or kept
    // apart, for -1), checking that its descriptors are what they are said to be; why not, in
    // words, when it cannot be taken.
    std::string Adopt(std::int32_t channel, const HandedWorker& worker);

private:
    struct Entry {
        platform::Process Process;
        std::uint64_t Token = 0;
        // The read end of its output's pipe, while there is one to read.
        platform::UniqueFd Output;
        std::uint64_t OutputToken = 0;
        // The program file it runs, by its path and by the file itself, looked at once its
        // exec is through; no identity when that could not be known (then it is never called
        // outdated).
        std::string Program;
        std::optional<platform::FileIdentity> ProgramFile;
        bool ProgramKnown = false;  // looked at, whatever that found
        bool Outdated = false;
    };
    // The entry watched with `token`: one of a channel, or one kept apart.
    Entry* Find(std::uint64_t token, std::int32_t& channel);
    // Notes which file the worker of `entry` runs, once it is through its exec.
    void NoteProgram(Entry& entry);
    // Stops watching the entry's output and closes it.
    void DropOutput(Entry& entry);
    // Stops watching the entry's handle: it has been reaped, or is about to be let go.
    void DropHandle(Entry& entry);

    static WorkerEnd EndOf(const platform::Process& process, CoreClock::time_point now);

    Launcher Launch;
    WorkerConsoles* Consoles;
    // The table of started workers, one entry per channel.
    std::array<Entry, ChannelCount> WorkerHandles;
    // Workers told to end that had not ended when their entry was needed again.
    std::vector<Entry> Apart;
    platform::EventSet Ends;
    platform::EventSet Outputs;
    std::string SetsError;  // why they could not be made
    bool Resting = false;
    // The sets' own tokens come first.
    std::uint64_t NextToken = OutputToken + 1;
    std::uint64_t Generation = 0;
    std::uint64_t Batch = 0;
    std::string ReplacedProgram;
    // The manager's own program: a worker that still reads as it is not through its exec.
    std::optional<platform::FileIdentity> OwnProgram;
};
