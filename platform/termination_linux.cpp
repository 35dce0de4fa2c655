#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/termination.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

void EndAtOnce(int) { ::_exit(0); }
void Interrupt(int) {}

// Repeats until disarmed, so that a tick that fires just before the write starts cannot leave
// the write blocked for good.
constexpr std::chrono::microseconds WriteTick{20000};

// Waits `period` for one of the held signals in `set`; true when one came.
bool AnyWithin(const sigset_t& set, std::chrono::milliseconds period) {
    const auto deadline = Clock::now() + period;
    for (;;) {
        const auto left = deadline - Clock::now();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec timeout{0, 0};
        if (ns > 0) {
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        if (sigtimedwait(&set, nullptr, &timeout) > 0) return true;
        // EINTR (a stop and continue, say) resumes the rest of the period.
        if (errno == EAGAIN || ns <= 0) return false;
    }
}

void ArmTicks(bool on) {
    itimerval timer{};
    if (on) {
        timer.it_value.tv_usec = static_cast<suseconds_t>(WriteTick.count());
        timer.it_interval = timer.it_value;
    }
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

void HoldTerminationRequests() {
    // An inherited "ignore" would throw the request away even while it is blocked.
    signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGALRM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

bool TerminationRequestedWithin(std::chrono::milliseconds period) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return AnyWithin(set, period);
}

bool WriteWithin(int fd, const char* data, std::size_t size, std::chrono::milliseconds bound,
                 WhileWriting termination) {
    // A reader that takes nothing within the bound costs no signals at all.
    pollfd writable{fd, POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&writable, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
    }
    if (ready <= 0 || (writable.revents & POLLOUT) == 0) return false;

    // While the write may block, a timer interrupts it now and then to look at the clock, and
    // a termination request may end the process from a handler. The signals are held again
    // before returning, so the rest of the cycle runs as before.
    const bool endAtOnce = termination == WhileWriting::EndAtOnce;
    struct sigaction end {};
    struct sigaction tick {};
    struct sigaction oldEnd {};
    struct sigaction oldTick {};
    end.sa_handler = EndAtOnce;
    tick.sa_handler = Interrupt;  // no SA_RESTART: the write must return with EINTR
    if (endAtOnce) ::sigaction(SIGTERM, &end, &oldEnd);
    ::sigaction(SIGALRM, &tick, &oldTick);
    sigset_t both;
    sigemptyset(&both);
    if (endAtOnce) sigaddset(&both, SIGTERM);
    sigaddset(&both, SIGALRM);
    ArmTicks(true);
    ::sigprocmask(SIG_UNBLOCK, &both, nullptr);

    const auto deadline = Clock::now() + bound;
    std::size_t done = 0;
    bool written = true;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR && Clock::now() < deadline) continue;
        written = false;  // out of time, or the output is gone: the rest is dropped
        break;
    }

    ::sigprocmask(SIG_BLOCK, &both, nullptr);
    ArmTicks(false);
    ::sigaction(SIGALRM, &oldTick, nullptr);
    if (endAtOnce) ::sigaction(SIGTERM, &oldEnd, nullptr);
    return written;
}

}  // namespace platform

namespace platform {

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
    return set;
}

}  // namespace

void HoldStopRequests() {
    signal(SIGTERM, SIG_DFL);
    const sigset_t set = StopSignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

bool StopRequestedWithin(std::chrono::milliseconds period) {
    return AnyWithin(StopSignals(), period);
}

}  // namespace platform
