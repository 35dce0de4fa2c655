/*
 * Gives the tests their throwaway surroundings and their view of the processes they start. Boards
 * are handled as plain files under /dev/shm, so they can be planted, read, overwritten and removed
 * without the board class. Scoped objects clear their board name or folder when they go, with
 * errors ignored there so that clean-up cannot throw. A child's output comes through a pipe into a
 * buffer that is cut into lines against a deadline, and the pool host's start report is parsed
 * from those lines. Questions about other processes are answered from /proc, where a process that
 * has vanished yields an empty or marker value.
 */
#include "support/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "board/Unitsharedmem.h"

namespace testing_support {

std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Ran RunCaught(const std::string& command, const std::string& folder) {
    const std::string out = folder + "/out", err = folder + "/err";
    // `command` goes to sh as it stands, so its caller quotes the words that need it. The
    // redirections attach to its end: in a list such as "a; b" they cover b only.
    const std::string caught = "rm -f " + Quoted(out) + "; " + command + " >" + Quoted(out) +
                               " 2>" + Quoted(err) + " </dev/null";
    const int raw = std::system(caught.c_str());
    Ran ran;
    // The shell reports a command ended by signal N as 128 + N, so a SIGKILL arrives as 137 and
    // leaves status at -1, as does a failure of system() itself.
    if (raw != -1 && WIFEXITED(raw) && WEXITSTATUS(raw) < 124) ran.status = WEXITSTATUS(raw);
    ran.out = ReadFile(out);
    ran.err = ReadFile(err);
    return ran;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Checked before the deadline is looked at, so the condition is tried at least once even
        // with a bound of zero, and once more after the last sleep.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

void RemoveSegment(const std::string& name) {
    // Whatever a test put at the name: a board, a FIFO, a folder.
    std::error_code ignored;
    std::filesystem::remove_all("/dev/shm/" + name, ignored);
}

std::optional<SegmentFacts> StatSegment(const std::string& name) {
    struct stat st {};
    if (::stat(("/dev/shm/" + name).c_str(), &st) != 0) return std::nullopt;
    // The mask drops the file type bits: st_mode 0100600 of a regular file is reported as 0600.
    return SegmentFacts{static_cast<long long>(st.st_size), st.st_mode & 07777u, st.st_uid};
}

std::string ReadSegmentBytes(const std::string& name) {
    std::ifstream in("/dev/shm/" + name, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void WriteSegmentBytes(const std::string& name, long long offset, const std::string& bytes) {
    // Without O_CREAT or O_TRUNC a missing object stays missing, and an existing one keeps its
    // size and its other bytes. Bytes put past its end would make it longer.
    const int fd = ::open(("/dev/shm/" + name).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
}

std::vector<PlantCase> PlantedBoards() {
    // 102400 bytes; the first two cases have this size, so that only the owner or the mode is out
    // of order in them.
    constexpr long long boardBytes = 200LL * 512;
    return {{"OtherUser", 0600, boardBytes, 65534, "owned by uid 65534"},
            {"OpenToAll", 0666, boardBytes, 0, "mode 0666"},
            {"WrongSize", 0600, 4096, 0, "4096 bytes"}};
}

bool PlantSegment(const std::string& name, unsigned mode, long long size, unsigned owner) {
    RemoveSegment(name);
    const int fd =
        ::open(("/dev/shm/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The steps stop at the first failure. fchmod sets the mode exactly, where the mode given to
    // open is cut by the umask, and it comes before fchown because a file given away may no longer
    // be ours to change. Objects under 7 bytes get no marker, since writing it would enlarge them.
    const bool planted = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                         (size < 7 || ::pwrite(fd, "planted", 7, 0) == 7) &&
                         ::fchmod(fd, static_cast<mode_t>(mode)) == 0 &&
                         (owner == 0 || ::fchown(fd, owner, owner) == 0);
    ::close(fd);
    return planted;
}

namespace {
// Sets apart the names made within one process, as the process number does between processes
// running side by side: process 812 makes ChannelMessage-test-812-0, then
// ChannelMessage-test-812-1.
std::atomic<int> nextName{0};
}

ScopedBoardName::ScopedBoardName()
    : name_("ChannelMessage-test-" + std::to_string(::getpid()) + "-" +
            std::to_string(nextName++)) {
    RemoveSegment(name_);
}

ScopedBoardName::ScopedBoardName(std::string fixed) : name_(std::move(fixed)) {
    RemoveSegment(name_);
}

ScopedBoardName::~ScopedBoardName() { RemoveSegment(name_); }

const std::string& ProgramBoard() {
    // Both statics are set up on the first call only, the name before the variable that carries
    // it. That call must come before any child is started, because a child gets its environment
    // when it starts.
    static const ScopedBoardName name;
    static const bool inEnvironment = ::setenv(BoardVariable, name.Get().c_str(), 1) == 0;
    (void)inEnvironment;
    return name.Get();
}

// `manager_` is built from `folder_`, so `folder_` has to stay declared first in the class:
// members are initialised in the order of their declaration.
BankFolder::BankFolder(const std::string& manager, const std::string& worker)
    : manager_(folder_ / std::filesystem::path(manager).filename().string()) {
    namespace fs = std::filesystem;
    std::error_code error;
    // A hard link cannot cross file systems, so when it fails the program is copied instead; a
    // failed copy throws.
    fs::create_hard_link(manager, manager_, error);
    if (error) fs::copy_file(manager, manager_);
    fs::create_directory(folder_ / "ChildProcess");
    fs::create_symlink(worker, folder_ / "ChildProcess/Lintack");
}

std::string BankFolder::Manager() const { return manager_; }

ScopedWorkFolder::ScopedWorkFolder(const std::string& worker) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/corvane-test-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    fs::create_directory(fs::path(folder_) / "ChildProcess");
    if (!worker.empty()) fs::create_symlink(worker, fs::path(folder_) / "ChildProcess" / "Lintack");
    // Noted before the change below, for the destructor to return to. The current folder belongs
    // to the whole process, so all threads move with it, and relative paths mean something else
    // until then.
    previous_ = fs::current_path().string();
    fs::current_path(folder_);
}

ScopedWorkFolder::~ScopedWorkFolder() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // Left before it is removed, so that the process does not stay in a deleted folder.
    fs::current_path(previous_, ignored);
    fs::remove_all(folder_, ignored);
}

ScopedTempFolder::ScopedTempFolder() {
    char pattern[] = "/tmp/corvane-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, hence the writable array. On failure `folder_`
    // stays empty, and the destructor then removes nothing.
    if (const char* made = ::mkdtemp(pattern)) folder_ = made;
}

ScopedTempFolder::~ScopedTempFolder() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

Child Child::Start(const std::string& path, const std::vector<std::string>& args, int input) {
    Child child;
    std::error_code piping;
    auto pipe = platform::MakePipe(false, piping);
    if (piping) return child;
    child.output_ = std::move(pipe.ReadEnd);
    // Held in a local so that this process's copy closes on return. While it stayed open, the
    // reader would never see the end of the output, even after the child had gone.
    const platform::UniqueFd writeEnd = std::move(pipe.WriteEnd);
    platform::SpawnOptions options;
    options.output = platform::Stdio::Fd;
    options.outputFd = writeEnd.Get();
    // A test program killed before its own clean-up (by hand, say) takes its managers with it,
    // and they their workers.
    options.endWithParent = true;
    if (input >= 0) {
        options.input = platform::Stdio::Fd;
        options.inputFd = input;
    }
    std::error_code error;
    child.process_ = platform::Process::Spawn(path, args, options, error);
    return child;
}

HostStart StartPoolHost(const std::string& program, const std::vector<std::string>& args) {
    HostStart start{Child::Start(program, args), {}, {}, false};
    // The 60 s apply to each line, not to the whole report. Output that ends or pauses for longer
    // leaves `started` false, with the lines read so far kept.
    while (auto line = start.host.ReadLine(60s)) {
        if (*line == "started") {
            start.started = true;
            break;
        }
        // "log: ready" is kept as "ready"; any other line is taken as a process number, so "-1"
        // becomes -1.
        if (line->rfind("log: ", 0) == 0) {
            start.log.push_back(line->substr(5));
        } else {
            start.pids.push_back(std::atoi(line->c_str()));
        }
    }
    return start;
}

Child::~Child() {
    if (process_ && !process_.Reaped()) {
        process_.Kill();
        process_.WaitFor(20s);
    }
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Lines already in the buffer are handed out before the pipe is touched, even past the
        // deadline. One read of "12\n34\n5" serves two calls; the 5 waits for its newline, or for
        // ReadAll if the output ends there.
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (ended_ || !output_) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return std::nullopt;
        pollfd fd{output_.Get(), POLLIN, 0};
        // A timeout and an interrupting signal both go round again, where the time left is worked
        // out afresh, so interruptions do not stretch the bound.
        if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(output_.Get(), chunk, sizeof chunk);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            // Remembered so that later calls return at once instead of polling a finished pipe.
            ended_ = true;
        } else {
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
}

// The bound starts anew for each line, so a child that keeps writing can hold this longer than
// `bound`. A last piece without a newline is added as it is, whether the output ended or the wait
// ran out.
std::string Child::ReadAll(std::chrono::milliseconds bound) {
    std::string all;
    while (auto line = ReadLine(bound)) all += *line + "\n";
    all += buffer_;
    buffer_.clear();
    return all;
}

int Child::Wait(std::chrono::milliseconds bound) {
    // A child that never started also gives -2, so the result alone does not tell it from a
    // timeout.
    if (!process_) return -2;
    if (process_.WaitFor(bound)) return -2;
    return process_.ExitCode();
}

std::vector<std::string> CommandLine(int pid) {
    // The kernel ends each argument with a NUL, so blanks and empty arguments survive the split. A
    // zombie or vanished process gives an empty list.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

namespace {
// The board `pid` posts to, by the rule the worker follows; empty when its environment is
// not ours to read.
std::string BoardOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return {};
    const std::string key = std::string(BoardVariable) + "=";
    std::string entry;
    // An entry with nothing after the "=" is passed over, as if the variable were not set.
    while (std::getline(in, entry, '\0'))
        if (entry.rfind(key, 0) == 0 && entry.size() > key.size()) return entry.substr(key.size());
    // Reaching the end means the whole environment was read without finding a board, so the
    // default applies; a read that broke off earlier leaves the board unknown.
    return in.eof() ? BoardName : "";
}
}  // namespace

std::vector<int> FindProcesses(const std::string& exe, const std::string& board) {
    std::vector<int> pids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return pids;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Keeps only names that are digits throughout: "812" passes, "self" and "." do not.
        if (end == entry->d_name || *end != '\0') continue;
        std::string target(4096, '\0');
        const auto link = "/proc/" + std::string(entry->d_name) + "/exe";
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n <= 0) continue;
        // readlink adds no terminator and returns the length, so the string is cut to it;
        // otherwise the padding would spoil the comparison.
        target.resize(static_cast<std::size_t>(n));
        // The link names the resolved program file, so `exe` must be its full path with symbolic
        // links followed. A worker started through ChildProcess/Lintack is found under the file
        // that link points to.
        if (target == exe && !IsGoneOrZombie(static_cast<int>(pid)) &&
            BoardOf(static_cast<int>(pid)) == board)
            pids.push_back(static_cast<int>(pid));
    }
    ::closedir(dir);
    return pids;
}

platform::Process SpawnWritingTo(int fd, const std::string& path,
                                 const std::vector<std::string>& args, std::error_code& error) {
    platform::SpawnOptions options;
    options.output = platform::Stdio::Fd;
    options.outputFd = fd;
    return platform::Process::Spawn(path, args, options, error);
}

EndedAnyway::~EndedAnyway() {
    // Only a reference is held, so the process object must outlive this guard: declare it first.
    if (!process_ || process_.Reaped()) return;
    process_.Kill();
    process_.WaitFor(20s);
}

bool MakeFullPipe(platform::UniqueFd& readEnd, platform::UniqueFd& writeEnd) {
    std::error_code error;
    auto pipe = platform::MakePipe(false, error);
    if (error) return false;
    readEnd = std::move(pipe.ReadEnd);
    writeEnd = std::move(pipe.WriteEnd);
    ::fcntl(writeEnd.Get(), F_SETPIPE_SZ, 4096);
    // Non-blocking only while it is filled: the flag belongs to the shared description, which
    // the child writing to it takes over.
    ::fcntl(writeEnd.Get(), F_SETFL, O_NONBLOCK);
    const std::string filler(512, 'x');
    // Writes 512 bytes at a time until the pipe refuses more: a 4096-byte pipe takes eight, and
    // the ninth fails instead of blocking. If shrinking failed, the loop simply fills the larger
    // pipe.
    while (::write(writeEnd.Get(), filler.data(), filler.size()) > 0) {
    }
    ::fcntl(writeEnd.Get(), F_SETFL, 0);
    return true;
}

int CountOpenFds() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

namespace {
// The fields of /proc/PID/stat after the program's name (which may hold blanks and brackets),
// from field 3, the state; none when the process is gone.
std::vector<std::string> StatFields(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // Searched from the end because the name may itself hold a bracket: "7 (a) b) S 1" yields the
    // fields "S" and "1".
    const auto close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream words(text.substr(close + 1));
    for (std::string word; words >> word;) fields.push_back(word);
    return fields;
}
// Field `number` of /proc/PID/stat, counted as proc(5) counts them; empty when there is none.
std::string StatField(const std::vector<std::string>& fields, std::size_t number) {
    // Field 3 is at index 0, so field 22 is at index 19. The test for 3 comes first because the
    // unsigned subtraction would wrap for smaller numbers.
    return number >= 3 && number - 3 < fields.size() ? fields[number - 3] : std::string();
}
}  // namespace

std::chrono::milliseconds CpuTime(int pid) {
    // Both times come from one read, so they belong to the same moment. A process that is gone
    // gives zero, just like one that has used no time yet.
    const auto fields = StatFields(pid);
    const std::string user = StatField(fields, 14), system = StatField(fields, 15);
    if (user.empty() || system.empty()) return {};
    const long long ticks = std::stoll(user) + std::stoll(system);
    // Multiplied before dividing to keep parts of a second: at 100 ticks a second, 250 ticks are
    // 2500 ms.
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

unsigned long long StartTimeOf(int pid) {
    const std::string start = StatField(StatFields(pid), 22);
    return start.empty() ? 0 : std::stoull(start);
}

bool SendSignal(int pid, int signal) { return pid > 0 && ::kill(pid, signal) == 0; }

// Signal 0 delivers nothing and only checks the target. A refusal for lack of permission still
// proves that the process exists, and a zombie counts as existing here, unlike in IsGoneOrZombie.
// `pid` must be positive, since other values address groups.
bool Exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

namespace {
// The state letter of /proc/PID/stat ('R', 'S', 'T', 'Z'...); 0 when the process is gone.
char ProcessState(int pid) {
    const std::string state = StatField(StatFields(pid), 3);
    return state.empty() ? 0 : state[0];
}
}  // namespace

long PeakMemoryKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // For "VmHWM:  1234 kB" the number is read from after the colon, skipping the blanks and
    // stopping before the unit. A zombie has no such line, so it gives -1 too.
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

bool IsGoneOrZombie(int pid) {
    const char state = ProcessState(pid);
    return state == 0 || state == 'Z' || state == 'X';
}

bool IsStopped(int pid) { return ProcessState(pid) == 'T'; }

long SystemCallOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    // The file holds the word "running" while the process is not blocked; that does not parse as a
    // number and so gives -1.
    return in >> number ? number : -1;
}

}  // namespace testing_support
