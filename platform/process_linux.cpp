#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/last_error.h"
#include "platform/process.h"

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Nice value for a raised priority: above every normal program, below the system's own.
constexpr int RaisedNice = -10;

// Called through syscall(): this glibc declares the wrappers without C linkage for C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

struct Opened {
    int fd;
    int failure;  // errno when fd is -1
};

// /dev/null, opened once and kept: 200 starts need no 200 opens. -1 when it cannot be opened.
int DevNull(std::error_code& error) {
    static const Opened opened = [] {
        const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        return Opened{fd, fd < 0 ? errno : 0};
    }();
    error = opened.fd < 0 ? LastError(opened.failure) : std::error_code();
    return opened.fd;
}

// Puts `from` on `to` so that it survives exec; false with errno when it cannot.
bool Redirect(int from, int to) {
    if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
    int rc;
    while ((rc = ::dup2(from, to)) < 0 && errno == EINTR) {
    }
    return rc >= 0;
}

// The parent's environment with `changes` ("NAME=value") in place of its entries of the same
// names: the strings in `kept`, and the pointers execve takes, ending in a null.
std::vector<char*> EnvironmentWith(const std::vector<std::string>& changes,
                                   std::vector<std::string>& kept) {
    kept.clear();
    auto changed = [&changes](const char* entry) {
        const std::string_view text(entry);
        const std::string_view name = text.substr(0, text.find('='));
        for (const auto& change : changes)
            if (std::string_view(change).substr(0, change.find('=')) == name) return true;
        return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!changed(*entry)) kept.emplace_back(*entry);
    kept.insert(kept.end(), changes.begin(), changes.end());
    std::vector<char*> pointers;
    pointers.reserve(kept.size() + 1);
    for (auto& entry : kept) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The environment a child of `options` gets: the batch's, `envp` made from the options'
// changes with its strings in `kept`, or the parent's own.
[[gnu::noinline]] char* const* ChildEnvironment(const SpawnOptions& options,
                                                std::vector<std::string>& kept,
                                                std::vector<char*>& envp) {
    if (options.batch != nullptr)
        return options.batch->Environment() != nullptr ? options.batch->Environment() : environ;
    if (options.environment.empty()) return environ;
    envp = EnvironmentWith(options.environment, kept);
    return envp.data();
}

struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    int input;   // -1: keep the parent's
    int output;  // -1: keep the parent's
    int error;   // -1: where output goes
    bool raisePriority;
    bool endWithParent;
    bool ownProcessGroup;
    pid_t parent;
    const char* workingDirectory;       // nullptr: stay where the parent is
    int folder;                         // with a batch: its folder, or -1 for the parent's
    const unsigned long long* handled;  // with a batch: the signals with a handler
    volatile int* execErrno;            // set by a child that gave up before it became the program
};

// Signals above this are never handled here (the real-time ones up to SIGRTMAX fit).
constexpr int LastSignal = 64;

// Ends the vfork child that could not become the program: the parent, which resumes only now,
// finds errno in the memory they share and reports it as the start's failure.
[[noreturn]] void GiveUp(const ChildPlan& plan) {
    *plan.execErrno = errno;
    ::_exit(127);
}

// Runs in the vfork child, on the parent's memory: system calls only, then exec or _exit. Every
// step it cannot take ends it through GiveUp: a child half set up never runs the program.
[[noreturn]] void RunChild(const ChildPlan& plan) {
    // The parent's handlers must not run here: they would act on the parent's memory. A batch
    // knows which signals have one; without it, each is asked.
    if (plan.handled != nullptr) {
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int sig = 1; sig <= LastSignal; ++sig)
            if ((*plan.handled >> (sig - 1) & 1) != 0 && ::sigaction(sig, &byDefault, nullptr) != 0)
                GiveUp(plan);
    } else {
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction action {};
            // Refused only for the numbers the C library keeps for itself: no handler of ours.
            if (::sigaction(sig, nullptr, &action) != 0) continue;
            if (action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL) continue;
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            if (::sigaction(sig, &action, nullptr) != 0) GiveUp(plan);
        }
    }
    if (plan.endWithParent) {
        // SIGKILL, not SIGTERM: a stopped child would hold a SIGTERM until it is continued,
        // which nobody does once its parent is gone.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) GiveUp(plan);
        // The parent may have died before the line above took effect: nobody is left to tell.
        if (::getppid() != plan.parent) ::_exit(127);
    }
    if (plan.ownProcessGroup && ::setpgid(0, 0) != 0) GiveUp(plan);
    if ((plan.folder >= 0 && ::fchdir(plan.folder) != 0) ||
        (plan.workingDirectory != nullptr && ::chdir(plan.workingDirectory) != 0))
        GiveUp(plan);
    // Asked for, not required: refused without CAP_SYS_NICE, and the child runs as it is.
    if (plan.raisePriority) ::setpriority(PRIO_PROCESS, 0, RaisedNice);
    if (plan.input >= 0 && !Redirect(plan.input, 0)) GiveUp(plan);
    if (plan.output >= 0 &&
        !(Redirect(plan.output, 1) && (plan.error >= 0 || Redirect(plan.output, 2))))
        GiveUp(plan);
    if (plan.error >= 0 && !Redirect(plan.error, 2)) GiveUp(plan);
    // Whatever was opened without close-on-exec by a library stays with the parent.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) GiveUp(plan);
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) GiveUp(plan);
    ::execve(plan.path, plan.argv, plan.envp);
    GiveUp(plan);
}

// Makes the child and runs `plan` in it: its process number, or -1 with `forkErrno`. A frame of
// its own, so that nothing of the caller's lives where the child runs on the parent's stack.
[[gnu::noinline]] pid_t StartChild(const ChildPlan& plan, int& forkErrno) {
    // No handler may run in the child before it has reset them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // vfork returns once the child has called exec (or given up), so a failed exec is known
    // here; the memory it shares with us carries the reason.
    const pid_t pid = ::vfork();
    if (pid == 0) RunChild(plan);
    forkErrno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

}  // namespace

std::error_code CheckExecutable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOTDIR ? std::make_error_code(std::errc::no_such_file_or_directory)
                                : LastError();
    if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0)
        return std::make_error_code(std::errc::permission_denied);
    return {};
}

SpawnBatch SpawnBatch::Prepare(const std::string& folder,
                               const std::vector<std::string>& environment,
                               std::error_code& error) {
    SpawnBatch batch;
    if (!environment.empty()) batch.envp_ = EnvironmentWith(environment, batch.environment_);
    if (!folder.empty()) {
        batch.folder_.Reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!batch.folder_) {
            error = LastError();
            return {};
        }
    }
    static_assert(LastSignal <= 64, "one bit per signal in handled_");
    for (int sig = 1; sig <= LastSignal && sig < NSIG; ++sig) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) != 0) continue;
        if (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL)
            batch.handled_ |= 1ULL << (sig - 1);
    }
    batch.prepared_ = true;
    error.clear();
    return batch;
}

Process Process::Spawn(const std::string& path, const std::vector<std::string>& args,
                       const SpawnOptions& options, std::error_code& error) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::error_code nullError;
    const int devNull = DevNull(nullError);
    auto pick = [devNull](Stdio how, int given) {
        switch (how) {
            case Stdio::Null:
                return devNull;
            case Stdio::Inherit:
                return -1;
            case Stdio::Fd:
                return given;
        }
        return -1;
    };
    // Made here, before the child exists: it may only make system calls.
    std::vector<std::string> environment;
    std::vector<char*> envp;
    char* const* const childEnvironment = ChildEnvironment(options, environment, envp);
    volatile int execErrno = 0;
    const ChildPlan plan{path.c_str(),
                         argv.data(),
                         childEnvironment,
                         pick(options.input, options.inputFd),
                         pick(options.output, options.outputFd),
                         options.errorFd,
                         options.raisePriority,
                         options.endWithParent,
                         options.ownProcessGroup,
                         ::getpid(),
                         options.batch != nullptr || options.workingDirectory.empty()
                             ? nullptr
                             : options.workingDirectory.c_str(),
                         options.batch != nullptr ? options.batch->folder_.Get() : -1,
                         options.batch != nullptr ? &options.batch->handled_ : nullptr,
                         &execErrno};
    if ((options.input == Stdio::Null || options.output == Stdio::Null) && nullError) {
        error = nullError;
        return {};
    }

    // The handle's descriptor is taken before the child exists, so that a full descriptor table
    // means no child at all rather than one that runs untracked.
    UniqueFd reserved(::fcntl(devNull >= 0 ? devNull : 0, F_DUPFD_CLOEXEC, 3));
    if (!reserved) {
        error = LastError();
        return {};
    }

    int forkErrno = 0;
    const pid_t pid = StartChild(plan, forkErrno);
    if (pid < 0) {
        error = LastError(forkErrno);
        return {};
    }
    if (execErrno != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = LastError(execErrno);
        return {};
    }
    // Nobody else reaps our children, so the number still names this child here. The reserved
    // number is the lowest free one, so the handle takes its place.
    Process process;
    reserved.Reset();
    process.pidfd_.Reset(PidfdOpen(pid));
    if (!process.pidfd_) {
        error = LastError();
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return {};
    }
    process.pid_ = pid;
    error.clear();
    return process;
}

std::error_code Process::Signal(int signal) const {
    if (!pidfd_ || reaped_) return std::make_error_code(std::errc::no_such_process);
    if (PidfdSendSignal(pidfd_.Get(), signal) != 0) return LastError();
    return {};
}

std::error_code Process::RequestExit() const { return Signal(SIGTERM); }
std::error_code Process::Kill() const { return Signal(SIGKILL); }

std::error_code Process::LowerPriority() const {
    // Unreaped, the number still names this process and no other.
    if (!pidfd_ || reaped_) return std::make_error_code(std::errc::no_such_process);
    // -1 is a niceness too: only errno tells a failure.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    if (errno != 0) return LastError();
    const int its = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid_));
    if (errno != 0) return LastError();
    // Never above where it runs: a caller at a raised priority of its own leaves it as it is.
    if (its < own && ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), own) != 0)
        return LastError();
    return {};
}

std::error_code Process::TryReap() {
    if (reaped_) return {};
    if (!pidfd_) return std::make_error_code(std::errc::no_such_process);
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.Get()), &info, WEXITED | WNOHANG) == 0)
            break;
        if (errno == EINTR) continue;
        if (errno != ECHILD) return LastError();
        // No such child any more: the kernel reaped it itself. Its handle turns readable once
        // it has ended, and stays so; that is all there is to know.
        pollfd ended{pidfd_.Get(), POLLIN, 0};
        const int ready = ::poll(&ended, 1, 0);
        if (ready < 0) return LastError();
        if (ready == 0) return {};
        reaped_ = true;
        statusKnown_ = false;
        exitCode_ = -1;
        return {};
    }
    if (info.si_pid == 0) return {};
    reaped_ = true;
    if (info.si_code == CLD_EXITED) {
        exitCode_ = info.si_status;
    } else {
        exitCode_ = -1;
        termSignal_ = info.si_status;
    }
    return {};
}

std::error_code Process::WaitFor(std::chrono::milliseconds bound) {
    return WaitForAll({this}, bound);
}

std::error_code WaitForAll(const std::vector<Process*>& processes,
                           std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    std::vector<Process*> pending;
    for (Process* process : processes) {
        if (process == nullptr || !*process) continue;
        if (auto error = process->TryReap()) return error;
        if (!process->Reaped()) pending.push_back(process);
    }
    std::vector<pollfd> fds;
    while (!pending.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) return std::make_error_code(std::errc::timed_out);
        fds.clear();
        for (Process* process : pending) fds.push_back({process->Fd(), POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return LastError();
        if (ready <= 0) continue;
        // Only the ones whose handle turned readable can be reaped now.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (fds[i].revents != 0) {
                if (auto error = pending[i]->TryReap()) return error;
                if (pending[i]->Reaped()) continue;
            }
            pending[kept++] = pending[i];
        }
        pending.resize(kept);
    }
    return {};
}

std::string ProcessName(int pid, std::error_code& error) {
    error.clear();
    if (pid <= 0) return {};
    UniqueFd comm(::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
    // Gone, or hidden by hidepid: nothing to know about it.
    const auto unknown = [] { return errno == ENOENT || errno == ESRCH || errno == EACCES; };
    if (!comm) {
        if (!unknown()) error = LastError();
        return {};
    }
    char name[64];
    ssize_t got;
    while ((got = ::read(comm.Get(), name, sizeof name)) < 0 && errno == EINTR) {
    }
    if (got < 0 && !unknown()) error = LastError();
    if (got <= 0) return {};
    std::string text(name, static_cast<std::size_t>(got));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::error_code ReplaceProcess(const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execve(path.c_str(), argv.data(), environ);
    return LastError();
}

}  // namespace platform
