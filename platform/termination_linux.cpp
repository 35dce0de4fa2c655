#include <signal.h>
#include <time.h>

#include <cerrno>

#include "platform/termination.h"

namespace platform {

void HoldTerminationRequests() {
    // An inherited "ignore" would throw the request away even while it is blocked.
    signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

bool TerminationRequestedWithin(std::chrono::milliseconds period) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + period;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec timeout{0, 0};
        if (ns > 0) {
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        if (sigtimedwait(&set, nullptr, &timeout) == SIGTERM) return true;
        // EINTR (a stop and continue, say) resumes the rest of the period.
        if (errno == EAGAIN || ns <= 0) return false;
    }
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
    const sigset_t set = StopSignals();
    const auto deadline = std::chrono::steady_clock::now() + period;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec timeout{0, 0};
        if (ns > 0) {
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        if (sigtimedwait(&set, nullptr, &timeout) > 0) return true;
        if (errno == EAGAIN || ns <= 0) return false;
    }
}

}  // namespace platform
