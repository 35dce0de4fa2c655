// Child processes: start one directly (never through a shell) and keep a handle that reaches
// exactly that process, also after it has ended and its number was given to another. Each call
// returns its failure, or reports it in `error` (cleared on success) where it gives a value.
#pragma once

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

enum class Stdio {
    Null,     // /dev/null
    Inherit,  // the parent's own stream
    Fd,       // the descriptor given beside it
};

// What the starts of one batch (all 200 workers of one command, say) share, worked out once
// instead of once per child: the folder they start in, opened, and the signals that have a
// handler here, the only ones a child must put back before it becomes the new program (asking
// the kernel about every signal costs each child 64 system calls). Good for as long as no
// handler is installed or removed: one command, on one thread.
class SpawnBatch {
public:
    SpawnBatch() = default;
    // `folder`: where the children start; empty: where the parent is. `environment`: entries
    // "NAME=value" the children get in place of the parent's of the same name.
    static SpawnBatch Prepare(const std::string& folder,
                              const std::vector<std::string>& environment, std::error_code& error);
    explicit operator bool() const noexcept { return prepared_; }
    // The environment its children get, for execve; null for the parent's own.
    char* const* Environment() const noexcept { return envp_.empty() ? nullptr : envp_.data(); }

private:
    friend class Process;
    UniqueFd folder_;                 // not valid: the parent's own
    unsigned long long handled_ = 0;  // bit n-1: signal n has a handler here
    std::vector<std::string> environment_;
    std::vector<char*> envp_;  // environment_ for execve
    bool prepared_ = false;
};

struct SpawnOptions {
    Stdio input = Stdio::Null;
    int inputFd = -1;  // for Stdio::Fd
    Stdio output = Stdio::Null;
    int outputFd = -1;  // for Stdio::Fd; standard error goes to the same place as output...
    int errorFd = -1;   // ...unless given its own descriptor here
    bool raisePriority = false;    // asked for, not required: refused without CAP_SYS_NICE
    std::string workingDirectory;  // empty: the parent's
    bool endWithParent = false;    // killed when the parent dies, however it dies, stopped or not
    // In a process group of its own: what the terminal's Ctrl-C sends the parent's group does
    // not reach it, so that the parent ends it in its own way.
    bool ownProcessGroup = false;
    // Entries "NAME=value" that the child gets in place of the parent's of the same name.
    std::vector<std::string> environment;
    // Shared with the other starts of the same batch; its folder and environment stand for
    // workingDirectory and environment.
    const SpawnBatch* batch = nullptr;
};

// Whether `path` can be started as a program: no error for a regular executable file;
// no_such_file_or_directory when nothing is there, is_a_directory for a folder, and
// permission_denied for a file that may not be run (or another errno of the look-up).
std::error_code CheckExecutable(const std::string& path);

class Process {
public:
    Process() = default;
    Process(Process&&) noexcept = default;
    Process& operator=(Process&&) noexcept = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() = default;  // closes the handle; ending and reaping are the owner's business

    // Starts `path` with `args` as argv[1..]. On failure an empty Process and `error` set, also
    // when the child could not set itself up (put a descriptor in place, say) and never ran it.
    // The descriptors in `options` are borrowed.
    static Process Spawn(const std::string& path, const std::vector<std::string>& args,
                         const SpawnOptions& options, std::error_code& error);

    explicit operator bool() const noexcept { return pidfd_.Valid(); }
    int Pid() const noexcept { return pid_; }
    // The process's descriptor: readable once it has ended, for waiting on many at once.
    int Fd() const noexcept { return pidfd_.Get(); }

    std::error_code RequestExit() const;  // SIGTERM
    std::error_code Kill() const;         // SIGKILL
    std::error_code Signal(int signal) const;
    // Puts the process back at the priority the caller runs at when it runs above it, undoing a
    // start's raisePriority; no_such_process once it has been reaped.
    std::error_code LowerPriority() const;

    // Collects the exit status if the process has ended, without waiting; Reaped() tells.
    // A process whose status the kernel already took (its starter set SIGCHLD to be ignored,
    // and we inherited that) counts as reaped with its status unknown.
    std::error_code TryReap();
    // Waits up to `bound` for the process to end and reaps it: timed_out when it has not ended.
    std::error_code WaitFor(std::chrono::milliseconds bound);
    bool Reaped() const noexcept { return reaped_; }
    // After reaping: the exit code, or -1 when a signal ended it or the status is unknown.
    int ExitCode() const noexcept { return exitCode_; }
    int TermSignal() const noexcept { return termSignal_; }
    bool StatusKnown() const noexcept { return statusKnown_; }

    // The handle of child `pid` that an earlier program of this process started and left open
    // across its exec (see handover.h); taken as it is, checked by the caller.
    static Process Adopt(UniqueFd handle, int pid);

private:
    UniqueFd pidfd_;
    int pid_ = -1;
    bool reaped_ = false;
    int exitCode_ = -1;
    int termSignal_ = 0;
    bool statusKnown_ = true;
};

// Waits until every process in `processes` has ended (its handle readable) or `bound` has
// passed; the ones that ended are reaped. timed_out when some have not ended.
std::error_code WaitForAll(const std::vector<Process*>& processes, std::chrono::milliseconds bound);

// The name process `pid` runs under (its command name, as ps shows it); empty, with no error,
// when there is no such process or it is hidden from this user.
std::string ProcessName(int pid, std::error_code& error);

// Runs `path` with `args` as argv[1..] in place of this program (exec): returns only when it
// could not.
std::error_code ReplaceProcess(const std::string& path, const std::vector<std::string>& args);

}  // namespace platform
