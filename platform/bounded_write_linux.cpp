#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/bounded_write.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

void EndAtOnce(int) { ::_exit(0); }
void Interrupt(int) {}

// Repeats until disarmed, so that a tick that fires just before the write starts cannot leave
// the write blocked for good.
constexpr std::chrono::microseconds WriteTick{20000};

void ArmTicks(bool on) {
    itimerval timer{};
    if (on) {
        timer.it_value.tv_usec = static_cast<suseconds_t>(WriteTick.count());
        timer.it_interval = timer.it_value;
    }
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

std::error_code WriteWithin(int fd, const char* data, std::size_t size,
                            std::chrono::milliseconds bound, WhileWriting termination) {
    // A termination request may end the process from a handler, from the moment it waits for
    // room until the write is done; a timer interrupts the write now and then to look at the
    // clock. The signals are held again before returning, so the rest of the cycle runs as
    // before.
    const int ending[] = {SIGTERM, SIGINT, SIGHUP};
    const std::size_t endingCount = termination == WhileWriting::StopAtOnce  ? 3
                                    : termination == WhileWriting::EndAtOnce ? 1
                                                                             : 0;
    struct sigaction end {};
    struct sigaction oldEnd[3]{};
    end.sa_handler = EndAtOnce;
    sigset_t endingSet;
    sigemptyset(&endingSet);
    for (std::size_t i = 0; i < endingCount; ++i) {
        ::sigaction(ending[i], &end, &oldEnd[i]);
        sigaddset(&endingSet, ending[i]);
    }
    const auto putBackEnding = [&] {
        for (std::size_t i = 0; i < endingCount; ++i) ::sigaction(ending[i], &oldEnd[i], nullptr);
    };

    // Waiting for room lets the requests in, and only for that wait: a reader that takes
    // nothing within the bound costs no timer at all.
    sigset_t whileWaiting;
    ::sigprocmask(SIG_BLOCK, nullptr, &whileWaiting);
    for (std::size_t i = 0; i < endingCount; ++i) sigdelset(&whileWaiting, ending[i]);
    const auto deadline = Clock::now() + bound;
    pollfd writable{fd, POLLOUT, 0};
    int ready;
    for (;;) {
        const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration{});
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1000000000),
                               static_cast<long>(ns % 1000000000)};
        ready = ::ppoll(&writable, 1, &timeout, &whileWaiting);
        if (ready >= 0 || errno != EINTR) break;
    }
    if (ready <= 0) {
        const int failure = errno;
        putBackEnding();
        return ready == 0 ? std::make_error_code(std::errc::timed_out)
                          : std::error_code(failure, std::system_category());
    }
    if ((writable.revents & POLLOUT) == 0) {
        putBackEnding();
        // Not written at all: a write would raise SIGPIPE where nobody reads any more.
        return std::make_error_code((writable.revents & POLLNVAL) != 0
                                        ? std::errc::bad_file_descriptor
                                        : std::errc::broken_pipe);
    }

    // The write itself may still block, where the room seen was less than the line.
    struct sigaction tick {};
    struct sigaction oldTick {};
    tick.sa_handler = Interrupt;  // no SA_RESTART: the write must return with EINTR
    sigset_t both = endingSet;
    ::sigaction(SIGALRM, &tick, &oldTick);
    sigaddset(&both, SIGALRM);
    ArmTicks(true);
    ::sigprocmask(SIG_UNBLOCK, &both, nullptr);

    std::error_code error;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR && Clock::now() < deadline) continue;
        // Out of time, or the output is gone: the rest is dropped.
        error = written < 0 && errno != EINTR ? std::error_code(errno, std::system_category())
                                              : std::make_error_code(std::errc::timed_out);
        break;
    }

    ::sigprocmask(SIG_BLOCK, &both, nullptr);
    ArmTicks(false);
    ::sigaction(SIGALRM, &oldTick, nullptr);
    putBackEnding();
    return error;
}

namespace {

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
    return set;
}

}  // namespace

namespace {

// What a handler needs to put the terminal back; written before any handler may run.
int modesFd = -1;
termios savedModes{};
volatile sig_atomic_t lateStatus = 0;

void PutModesBack() {
    if (modesFd >= 0) ::tcsetattr(modesFd, TCSANOW, &savedModes);
}
void EndOnStop(int) {
    PutModesBack();
    ::_exit(0);
}
void EndLate(int) {
    PutModesBack();
    ::_exit(lateStatus);
}

// What StopEndsAtOnce changed, to put back when it goes.
struct sigaction heldActions[4];
sigset_t heldMask;

}  // namespace

std::error_code SaveTerminalModes(int fd) {
    termios modes{};
    if (::tcgetattr(fd, &modes) != 0) return {errno, std::system_category()};
    savedModes = modes;
    modesFd = fd;
    return {};
}

StopEndsAtOnce::StopEndsAtOnce(std::optional<std::chrono::milliseconds> bound, int status)
    : timed_(bound.has_value()) {
    lateStatus = status;
    struct sigaction end {};
    end.sa_handler = EndOnStop;
    sigfillset(&end.sa_mask);  // one ending at a time
    sigset_t ending = StopSet();
    int i = 0;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &end, &heldActions[i++]);
    if (bound) {
        struct sigaction late {};
        late.sa_handler = EndLate;
        sigfillset(&late.sa_mask);
        ::sigaction(SIGALRM, &late, &heldActions[3]);
        sigaddset(&ending, SIGALRM);
        const auto us = std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::microseconds>(*bound).count());
        itimerval once{};
        once.it_value.tv_sec = static_cast<time_t>(us / 1000000);
        once.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
        ::setitimer(ITIMER_REAL, &once, nullptr);
    }
    ::sigprocmask(SIG_UNBLOCK, &ending, &heldMask);
}

StopEndsAtOnce::~StopEndsAtOnce() {
    if (timed_) {
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &heldMask, nullptr);
    int i = 0;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &heldActions[i++], nullptr);
    if (timed_) ::sigaction(SIGALRM, &heldActions[3], nullptr);
}

}  // namespace platform
