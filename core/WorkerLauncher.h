// Starts one worker process: the only place where the manager starts processes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/process.h"

struct WorkerStart {
    platform::Process Handle;  // empty when no process was started
    std::string Error;         // why, when no process was started
    // The program file it was started from, as the manager names it; empty when not known.
    std::string Program;
};

// What the starts of one batch share, worked out once: whether the program can be started
// (why not, when it cannot), and the folder and signals the platform needs.
struct PreparedStarts {
    std::string Error;
    std::string Program;  // the program's file, named from where the manager runs
    platform::SpawnBatch Batch;
};
// `board`: the board the workers are to post to, given to them in their environment; empty:
// whatever the manager's environment says.
PreparedStarts PrepareStarts(const std::string& path, const std::string& folder,
                             const std::string& board = {});

// Starts `path` with `arguments` (split on blanks, never seen by a shell). Its standard output
// and error go to `outputFd`; without one (-1), a hidden worker's to /dev/null, and a shown
// one's where the manager writes. Its standard input is /dev/null. The worker runs at raised
// priority where the system allows it, in a process group of its own, and ends when the manager
// ends. With a `folder`, the worker starts there and `path` is taken from there; without one, from
// the manager's current directory.
WorkerStart StartWorker(const std::string& path, const std::string& arguments, bool hideConsole,
                        int outputFd = -1, const std::string& folder = {});
// The same, one of a batch prepared for `path` and its folder.
WorkerStart StartWorker(const PreparedStarts& prepared, const std::string& path,
                        const std::string& arguments, bool hideConsole, int outputFd);

// Relative to the folder the workers start in.
extern const std::string WorkerPath;

// What the pool asks for when a channel needs a worker.
struct LaunchRequest {
    std::int32_t Channel;
    bool HideConsole;
    // Where its standard output and error go: the manager's pipe for them; -1: /dev/null for a
    // hidden worker, wherever the manager's own output goes for a shown one.
    int OutputFd;
    std::uint64_t Batch = 0;  // the same for every start of one command or turn of the loop
};
using Launcher = std::function<WorkerStart(const LaunchRequest&)>;

// The manager's own launcher: WorkerPath with the channel's kind letter and number ("A 5"),
// started in `folder` (empty: the current directory), posting to the board `board`.
Launcher WorkerLauncher(std::string folder, std::string board);
