/*
 * Lets a process replace itself by exec and hand its state to the program that follows. State goes
 * into a sealed memory file from MakeMemoryFile and comes back through ReadWholeFile. OpenProgram
 * gives one descriptor that RunAndWait executes in a forked child and ReplaceProcessWith executes
 * in place, so both run the same file whatever its path names by then. Descriptors opened here are
 * close-on-exec, so one that must cross the exec has to go through KeepOnExec first. Afterwards
 * PidOfHandle and Process::Adopt turn an inherited pidfd back into a Process.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/handover.h"
#include "platform/last_error.h"
#include "platform/pipe.h"
#include "platform/process.h"

extern char** environ;

namespace platform {

namespace {

// The pointers borrow from `name` and `args`, so both must stay alive and unchanged until the
// exec. The two extra places are for argv[0] and the closing null: one argument gives three
// entries.
std::vector<char*> Argv(const std::string& name, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// What /proc says of `pid`: the number of its parent; -1 when it cannot be read.
int ParentOf(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    UniqueFd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat) return -1;
    // A cut-off tail does no harm: the command name, state and parent stand at the start of the
    // line.
    char text[512];
    ssize_t got;
    while ((got = ::read(stat.Get(), text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return -1;
    text[got] = '\0';
    // The command name, in parentheses, may hold anything: the fields come after its last one.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int parent = -1;
    // With "42 (a) b) S 7 ..." the last parenthesis is the one after b, so the scan sees " S 7"
    // and gives parent 7. Searching from the front would stop inside the name.
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return -1;
    return parent;
}

}  // namespace

// Writes first and seals last, because the write seal refuses every later write. The descriptor's
// offset is left at the end of the data, which is why ReadWholeFile does not rely on it.
UniqueFd MakeMemoryFile(const char* name, std::string_view bytes, std::error_code& error) {
    UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        error = LastError();
        return {};
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) {
            error = LastError();
            return {};
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Whoever reads it later reads what was written, whoever else holds it.
    if (::fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
        0) {
        error = LastError();
        return {};
    }
    error.clear();
    return fd;
}

std::string ReadWholeFile(int fd, std::error_code& error) {
    std::string bytes;
    char chunk[65536];
    for (;;) {
        // The count of bytes gathered so far is the next offset, and pread leaves the descriptor's
        // own offset alone. For 70000 bytes, full reads start at 0 and 65536, and the one at 70000
        // returns 0 and ends the loop.
        const ssize_t got = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(bytes.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = LastError();
            return {};
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    error.clear();
    return bytes;
}

std::error_code KeepOnExec(int fd, bool keep) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, keep ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC) != 0)
        return LastError();
    return {};
}

bool IsOpenDescriptor(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0; }

bool IsPipe(int fd) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// O_PATH asks for no read permission on the file, so a program that may be executed but not read
// can still be opened; fstat and execveat both accept such a descriptor.
UniqueFd OpenProgram(const std::string& path, std::error_code& error) {
    if ((error = CheckExecutable(path))) return {};
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) {
        error = LastError();
        return {};
    }
    // Replaced between the check and the open by something that is no program.
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = std::make_error_code(std::errc::permission_denied);
        return {};
    }
    error.clear();
    return fd;
}

TrialRun RunAndWait(int program, const std::string& name, const std::vector<std::string>& args,
                    int input, std::chrono::milliseconds bound, std::error_code& error) {
    TrialRun run;
    Pipe pipe = MakePipe(true, error);
    if (error) return run;
    UniqueFd& readEnd = pipe.ReadEnd;
    UniqueFd& writeEnd = pipe.WriteEnd;
    auto argv = Argv(name, args);
    // Taken before the fork so that the child can compare: if the parent died before the death
    // signal was set up, that signal would never come, and the child must leave by itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = LastError();
        return run;
    }
    if (pid == 0) {
        // A trial that outlives a manager that died is nobody's.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // The program on 3 and nothing else: a script's interpreter opens it as /dev/fd/3.
        if (::dup2(input, 0) < 0 || ::dup2(writeEnd.Get(), 1) < 0 || ::dup2(1, 2) < 0 ||
            ::dup2(program, 3) < 0)
            ::_exit(127);
        // dup2 onto itself keeps close-on-exec: the program stays open for its interpreter.
        ::fcntl(3, F_SETFD, 0);
        ::close_range(4, ~0U, 0);
        // A blocked-signal mask survives exec. Without clearing it the trial would start with
        // whatever the calling thread had blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::syscall(SYS_execveat, 3, "", argv.data(), environ, AT_EMPTY_PATH);
        // Reached only when the exec failed. The reason goes to descriptor 2, which is the pipe,
        // so the caller finds it in Output beside exit code 127.
        const char* why = std::strerror(errno);
        (void)!::write(2, why, std::strlen(why));
        ::_exit(127);
    }
    // The parent's own copy must go, or the pipe would never report its end while this function
    // reads it.
    writeEnd.Reset();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool open = true;
    int status = 0;
    for (;;) {
        // Looks without waiting, so that one thread can watch the child, the deadline and the pipe
        // in turn.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            error = LastError();
            return run;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.TimedOut = true;
            ::kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie stays. SIGKILL cannot be caught, so this
            // wait has no bound of its own.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        // Its output, while it runs, so that it cannot fill the pipe and wait for us; once the
        // pipe has ended, a short pause between looks at whether it has ended too.
        pollfd out{readEnd.Get(), POLLIN, 0};
        ::poll(&out, open ? 1 : 0,
               static_cast<int>(std::min<long long>(left.count(), open ? left.count() : 10)));
        char chunk[4096];
        ssize_t got;
        while (open && (got = ::read(readEnd.Get(), chunk, sizeof chunk)) != 0) {
            if (got < 0) {
                if (errno == EINTR) continue;
                // EAGAIN means drained for now, and the pipe stays open for the next round;
                // another error ends the reading but not the wait for the child.
                if (errno != EAGAIN) open = false;
                break;
            }
            // Past the limit the bytes are still read but dropped: a program that writes a lot
            // must not block on a full pipe.
            if (run.Output.size() < 65536) run.Output.append(chunk, static_cast<std::size_t>(got));
        }
        if (open && got == 0) open = false;
    }
    char chunk[4096];
    ssize_t got;
    // Collects what the child wrote between the last look at the pipe and its end.
    while ((got = ::read(readEnd.Get(), chunk, sizeof chunk)) > 0 && run.Output.size() < 65536)
        run.Output.append(chunk, static_cast<std::size_t>(got));
    // After a timeout the status only tells of our own SIGKILL, so ExitCode stays -1 and Signal 0,
    // and TimedOut alone carries the result.
    if (!run.TimedOut) {
        if (WIFEXITED(status)) {
            run.ExitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            run.Signal = WTERMSIG(status);
        }
    }
    error.clear();
    return run;
}

// The new environment is set in this process, since the exec passes on `environ`, and put back if
// the exec returns. Entries are expected to hold an equals sign.
std::error_code ReplaceProcessWith(int program, const std::string& name,
                                   const std::vector<std::string>& args,
                                   const std::vector<std::string>& environment) {
    auto argv = Argv(name, args);
    std::vector<std::string> previous;
    for (const auto& entry : environment) {
        const auto equals = entry.find('=');
        const std::string key = entry.substr(0, equals);
        const char* was = ::getenv(key.c_str());
        // Records how to undo the change: a variable that was "0" is kept as "A=0", an empty one
        // as "A=", and one that was not set as plain "A". The missing equals sign tells the loop
        // below to unset it.
        previous.push_back(was != nullptr ? key + "=" + was : key);
        ::setenv(key.c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    ::syscall(SYS_execveat, program, "", argv.data(), environ, AT_EMPTY_PATH);
    // Taken before the environment is restored, because those calls may change errno.
    const std::error_code error = LastError();
    // Still this program: its environment as it was.
    for (const auto& entry : previous) {
        const auto equals = entry.find('=');
        if (equals == std::string::npos) {
            ::unsetenv(entry.c_str());
        } else {
            ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
    }
    return error;
}

// Reads the "Pid:" line the kernel shows in fdinfo for a pidfd. A -1 printed there for a reaped
// process is returned with `error` cleared, so callers must look at `error` to tell it from a
// failure.
int PidOfHandle(int fd, std::error_code& error) {
    const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
    UniqueFd info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!info) {
        error = LastError();
        return -1;
    }
    char text[1024];
    ssize_t got;
    while ((got = ::read(info.Get(), text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    if (got < 0) {
        error = LastError();
        return -1;
    }
    text[got] = '\0';
    // The newline ties the match to the start of a line, and the five characters skipped below are
    // that newline and "Pid:". From "\nPid:\t42" the scan gets 42.
    const char* line = std::strstr(text, "\nPid:");
    int pid = 0;
    if (line == nullptr || std::sscanf(line + 5, "%d", &pid) != 1) {
        error = std::make_error_code(std::errc::invalid_argument);
        return -1;
    }
    error.clear();
    return pid;
}

UniqueFd OpenChildHandle(int pid, std::error_code& error) {
    // Only a child's number is safe: nobody else reaps it, so it cannot name another process.
    if (pid <= 0 || ParentOf(pid) != ::getpid()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    // The kernel makes every new pidfd close-on-exec, so no flag is passed for it.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) {
        error = LastError();
        return {};
    }
    error.clear();
    return fd;
}

std::optional<std::string> TakeVariable(const char* name) {
    const char* value = ::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied before the removal, since `value` points into the environment itself.
    std::string taken = value;
    ::unsetenv(name);
    return taken;
}

// Starts nothing and checks nothing: the caller must pass a pidfd and the number of that same
// process. The handle's ownership moves into the result.
Process Process::Adopt(UniqueFd handle, int pid) {
    Process process;
    process.pidfd_ = std::move(handle);
    process.pid_ = pid;
    return process;
}

}  // namespace platform
