#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/bounded_write.h"
#include "platform/last_error.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

void EndAtOnce(int) { ::_exit(0); }
void Interrupt(int) {}

// Repeats until disarmed, so that a tick that fires just before the write starts cannot leave
// the write blocked for good.
constexpr std::chrono::microseconds WriteTick{20000};

bool ArmTicks(bool on) {
    itimerval timer{};
    if (on) {
        timer.it_value.tv_usec = static_cast<suseconds_t>(WriteTick.count());
        timer.it_interval = timer.it_value;
    }
    return ::setitimer(ITIMER_REAL, &timer, nullptr) == 0;
}

// The first failure of several steps: a later one never hides it.
void Keep(std::error_code& first, std::error_code next) {
    if (!first) first = next;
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
    std::size_t installed = 0;
    const auto putBackEnding = [&] {
        std::error_code error;
        for (std::size_t i = 0; i < installed; ++i)
            if (::sigaction(ending[i], &oldEnd[i], nullptr) != 0) Keep(error, LastError());
        return error;
    };
    for (; installed < endingCount; ++installed) {
        if (::sigaction(ending[installed], &end, &oldEnd[installed]) != 0) {
            const auto error = LastError();
            (void)putBackEnding();  // the first failure is the one to tell
            return error;
        }
        sigaddset(&endingSet, ending[installed]);
    }

    // Waiting for room lets the requests in, and only for that wait: a reader that takes
    // nothing within the bound costs no timer at all.
    sigset_t whileWaiting;
    if (::sigprocmask(SIG_BLOCK, nullptr, &whileWaiting) != 0) {
        const auto error = LastError();
        (void)putBackEnding();
        return error;
    }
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
        std::error_code error =
            ready == 0 ? std::make_error_code(std::errc::timed_out) : LastError();
        Keep(error, putBackEnding());
        return error;
    }
    if ((writable.revents & POLLOUT) == 0) {
        // Not written at all: a write would raise SIGPIPE where nobody reads any more.
        std::error_code error =
            std::make_error_code((writable.revents & POLLNVAL) != 0 ? std::errc::bad_file_descriptor
                                                                    : std::errc::broken_pipe);
        Keep(error, putBackEnding());
        return error;
    }

    // The write itself may still block, where the room seen was less than the line.
    struct sigaction tick {};
    struct sigaction oldTick {};
    tick.sa_handler = Interrupt;  // no SA_RESTART: the write must return with EINTR
    sigset_t both = endingSet;
    if (::sigaction(SIGALRM, &tick, &oldTick) != 0) {
        std::error_code error = LastError();
        Keep(error, putBackEnding());
        return error;
    }
    sigaddset(&both, SIGALRM);
    std::error_code error;
    if (!ArmTicks(true) || ::sigprocmask(SIG_UNBLOCK, &both, nullptr) != 0) error = LastError();

    std::size_t done = 0;
    while (!error && done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR && Clock::now() < deadline) continue;
        // Out of time, or the output is gone: the rest is dropped.
        error = written < 0 && errno != EINTR ? LastError()
                                              : std::make_error_code(std::errc::timed_out);
    }

    if (::sigprocmask(SIG_BLOCK, &both, nullptr) != 0) Keep(error, LastError());
    if (!ArmTicks(false)) Keep(error, LastError());
    if (::sigaction(SIGALRM, &oldTick, nullptr) != 0) Keep(error, LastError());
    Keep(error, putBackEnding());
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
    if (::tcgetattr(fd, &modes) != 0) return LastError();
    savedModes = modes;
    modesFd = fd;
    return {};
}

StopEndsAtOnce::StopEndsAtOnce(std::optional<std::chrono::milliseconds> bound, int status,
                               std::error_code& error) {
    error.clear();
    lateStatus = status;
    struct sigaction end {};
    end.sa_handler = EndOnStop;
    sigfillset(&end.sa_mask);  // one ending at a time
    sigset_t ending = StopSet();
    const int stops[] = {SIGTERM, SIGINT, SIGHUP};
    int installed = 0;
    // Puts back the actions changed so far, when a later step fails.
    const auto undo = [&] {
        for (int i = 0; i < installed; ++i) ::sigaction(stops[i], &heldActions[i], nullptr);
    };
    for (; installed < 3; ++installed) {
        if (::sigaction(stops[installed], &end, &heldActions[installed]) != 0) {
            error = LastError();
            undo();
            return;
        }
    }
    if (bound) {
        struct sigaction late {};
        late.sa_handler = EndLate;
        sigfillset(&late.sa_mask);
        if (::sigaction(SIGALRM, &late, &heldActions[3]) != 0) {
            error = LastError();
            undo();
            return;
        }
        sigaddset(&ending, SIGALRM);
        const auto us = std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::microseconds>(*bound).count());
        itimerval once{};
        once.it_value.tv_sec = static_cast<time_t>(us / 1000000);
        once.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
        if (::setitimer(ITIMER_REAL, &once, nullptr) != 0) {
            error = LastError();
            ::sigaction(SIGALRM, &heldActions[3], nullptr);
            undo();
            return;
        }
        timed_ = true;
    }
    if (::sigprocmask(SIG_UNBLOCK, &ending, &heldMask) != 0) {
        error = LastError();
        if (timed_) {
            itimerval off{};
            ::setitimer(ITIMER_REAL, &off, nullptr);
            ::sigaction(SIGALRM, &heldActions[3], nullptr);
            timed_ = false;
        }
        undo();
        return;
    }
    armed_ = true;
}

StopEndsAtOnce::~StopEndsAtOnce() {
    if (!armed_) return;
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
