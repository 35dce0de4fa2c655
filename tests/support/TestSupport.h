// Helpers shared by the tests: fixed-layout children, board names of their own, bounded waits.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "platform/process.h"

namespace testing_support {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `bound` passes; never a fixed sleep.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = 20s);

// `word` as one word for sh, whatever is in it.
std::string Quoted(const std::string& word);
// All of the file at `path`, as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// What a command run through sh did.
struct Ran {
    int status = -1;  // the exit status; -1 when it did not exit by itself
    std::string out, err;
};
// Runs `command` with sh, its standard input empty and its output and errors caught in files
// in `folder`. A status of 124 or more (timeout's, or a signal's) counts as not exited.
Ran RunCaught(const std::string& command, const std::string& folder);

// Removes the named shared memory object, whoever made it.
void RemoveSegment(const std::string& name);
// Size, mode and owner of the object under /dev/shm, or nothing when it does not exist.
struct SegmentFacts {
    long long size;
    unsigned mode;
    unsigned owner;
};
std::optional<SegmentFacts> StatSegment(const std::string& name);
// The raw bytes of the object, as any process would see them.
std::string ReadSegmentBytes(const std::string& name);
// Puts `bytes` at `offset` of the object directly, past the board's own checks.
void WriteSegmentBytes(const std::string& name, long long offset, const std::string& bytes);

// An object planted under a board's name, and what a refusal of it must say.
struct PlantCase {
    const char* label;
    unsigned mode;
    long long size;
    unsigned owner;  // 0: this user
    const char* expected;
};
inline void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.label; }
// Planted by another user, open to all, and of the wrong size.
std::vector<PlantCase> PlantedBoards();

// Puts an object under the board's name as someone else might have: `size` bytes starting
// with "planted", with `mode`, owned by `owner` (0: this user). False when that failed.
bool PlantSegment(const std::string& name, unsigned mode, long long size, unsigned owner = 0);

// A board name that no other test uses, removed before and after the test.
class ScopedBoardName {
public:
    ScopedBoardName();
    explicit ScopedBoardName(std::string fixed);
    ~ScopedBoardName();
    const std::string& Get() const { return name_; }

private:
    std::string name_;
};

// The board of this test program: a name no other program uses, put in CORVANE_BOARD for the
// program and everything it starts, so that its managers, workers and readers meet there and
// nowhere else. Removed when the program ends.
const std::string& ProgramBoard();

// Runs the test from a folder of its own, with `worker` (if any) as ./ChildProcess/Lintack;
// back to the previous folder, and the folder removed, when the object goes.
class ScopedWorkFolder {
public:
    explicit ScopedWorkFolder(const std::string& worker);
    ~ScopedWorkFolder();
    const std::string& Path() const { return folder_; }

private:
    std::string folder_;
    std::string previous_;
};

// A folder of the test's own under /tmp, removed with everything in it when the object goes.
class ScopedTempFolder {
public:
    ScopedTempFolder();
    ~ScopedTempFolder();
    ScopedTempFolder(const ScopedTempFolder&) = delete;
    ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;
    const std::string& Path() const { return folder_; }
    std::string operator/(const std::string& name) const { return folder_ + "/" + name; }

private:
    std::string folder_;
};

// A bank of the real manager with workers of the test's choosing: a folder of the test's own with
// the manager `manager` in it (a hard link, else a copy: the manager finds its workers beside its
// own program) and `worker` as its ./ChildProcess/Lintack (a symbolic link; test_child run by
// that name is a stand-in worker).
class BankFolder {
public:
    BankFolder(const std::string& manager, const std::string& worker);
    // The manager as it is to be started, from the folder.
    std::string Manager() const;

private:
    ScopedTempFolder folder_;
    std::string manager_;
};

// A child whose standard output the test reads line by line.
class Child {
public:
    Child() = default;
    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) noexcept = default;
    // Starts `path` with `args`; standard input from /dev/null or from `input`.
    static Child Start(const std::string& path, const std::vector<std::string>& args,
                       int input = -1);
    ~Child();  // kills and reaps whatever is still running

    // The next line of output, or nothing when none came within `bound` or the output ended.
    std::optional<std::string> ReadLine(std::chrono::milliseconds bound = 20s);
    // Everything written to the output until it ends (bounded).
    std::string ReadAll(std::chrono::milliseconds bound = 20s);
    // Waits for the process to end and gives its exit code (-1 for a signal, -2 for timeout).
    int Wait(std::chrono::milliseconds bound = 20s);
    platform::Process& Process() { return process_; }

private:
    platform::Process process_;
    platform::UniqueFd output_;
    std::string buffer_;
    bool ended_ = false;
};

// A windowless manager core (test_child pool-host) as it reports its start: the log's lines, then
// each worker's process number (-1 where none started), then "started".
struct HostStart {
    Child host;
    std::vector<std::string> log;
    std::vector<int> pids;
    bool started = false;  // "started" came within the bound
};
// Runs `program` with `args` (test_child pool-host, or a command that runs it) and reads its
// report.
HostStart StartPoolHost(const std::string& program, const std::vector<std::string>& args);

// Processes running `exe` that post to the board `board` (the one their environment names, as
// the worker reads it; read from /proc): a program's own workers, whatever else runs beside.
std::vector<int> FindProcesses(const std::string& exe, const std::string& board);
// The command line of process `pid`, one entry per argument.
std::vector<std::string> CommandLine(int pid);
// A pipe shrunk to one page and filled: nothing more goes into `writeEnd` until `readEnd` is
// read, as with a reader that hangs.
bool MakeFullPipe(platform::UniqueFd& readEnd, platform::UniqueFd& writeEnd);
// Starts `path` with `args`, its standard output and error on `fd` (a full pipe's write end, say).
platform::Process SpawnWritingTo(int fd, const std::string& path,
                                 const std::vector<std::string>& args, std::error_code& error);
// Ends and reaps `process` when it goes, unless it was reaped already: a failed assertion returns
// at once, and what the test started must end with it all the same.
class EndedAnyway {
public:
    explicit EndedAnyway(platform::Process& process) : process_(process) {}
    ~EndedAnyway();
    EndedAnyway(const EndedAnyway&) = delete;
    EndedAnyway& operator=(const EndedAnyway&) = delete;

private:
    platform::Process& process_;
};
// Open descriptors of this process.
int CountOpenFds();
// The processor time `pid` has used so far, in user and system mode together.
std::chrono::milliseconds CpuTime(int pid);
// The most memory `pid` has had resident so far (VmHWM), in KiB; -1 when it is gone.
long PeakMemoryKiB(int pid);
#ifdef __SANITIZE_ADDRESS__
constexpr bool SanitizedBuild = true;
#else
constexpr bool SanitizedBuild = false;
#endif
// The sanitizer holds freed memory back in quarantine: a process's size says nothing then.
constexpr bool MemoryIsMeasurable = !SanitizedBuild;
// True when `pid` is a zombie or no longer exists.
bool IsGoneOrZombie(int pid);
// When process `pid` started, in clock ticks since boot (field 22 of /proc/PID/stat); 0 when it
// is gone. A number noted long ago may name another process by now (numbers are given out
// again after 32768 on a small machine): the same number and start is the same process.
unsigned long long StartTimeOf(int pid);
// Sends `signal` to process `pid`; nothing for a number that names no single process (0 or
// less would reach a whole group: the test's own).
bool SendSignal(int pid, int signal);
// True when `pid` is stopped (SIGSTOP has landed, not only been sent).
bool IsStopped(int pid);
// The system call `pid` is in, by number (SYS_ppoll, say); -1 when it is in none or is gone.
// A program waiting for a signal shows its held signals as let in (the kernel lets them in for
// the wait), so where it waits says more than its mask.
long SystemCallOf(int pid);
bool Exists(int pid);

}  // namespace testing_support
