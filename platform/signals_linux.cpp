/*
 * Keeps requests to end blocked, so that they stay pending until the program's loop collects them.
 * Hold records the chosen signals in taken_ and blocks them; Open and WaitFor rebuild their signal
 * sets from that mask, so Hold has to come first. The descriptor only announces a request:
 * sigtimedwait in WaitFor, which Take also goes through, is what consumes it.
 * ResetInheritedSignals empties the whole blocked mask, so calling it after Hold would undo the
 * hold.
 */
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/last_error.h"
#include "platform/signals.h"

namespace platform {

namespace {

sigset_t SetOf(std::uint64_t bits) {
    sigset_t set;
    sigemptyset(&set);
    // Bit 0 stays unused because signal numbers start at 1; stopping at 63 keeps the shift inside
    // the 64-bit mask.
    for (int signal = 1; signal < 64; ++signal)
        if ((bits >> signal) & 1) sigaddset(&set, signal);
    return set;
}

std::uint64_t Bit(int signal) { return std::uint64_t{1} << signal; }

// A null new action makes sigaction only report the current one; a failed query counts as not
// ignored.
bool Ignored(int signal) {
    struct sigaction action {};
    return ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

std::error_code ResetInheritedSignals() {
    for (int signal : {SIGCHLD, SIGTERM}) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        if (::sigaction(signal, &action, nullptr) != 0) return LastError();
    }
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return LastError();
    return {};
}

std::string SignalName(int signal) {
    const char* name = ::sigabbrev_np(signal);
    return name != nullptr ? name : std::to_string(signal);
}

std::error_code StopSignals::Hold(Requests requests) {
    // An inherited "ignore" would throw the request away even while it is held.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    if (::sigaction(SIGTERM, &byDefault, nullptr) != 0) return LastError();
    taken_ = Bit(SIGTERM);
    if (requests == Requests::Stop)
        for (int signal : {SIGINT, SIGHUP})
            if (!Ignored(signal)) taken_ |= Bit(signal);
    sigset_t held = SetOf(taken_);
    // SIGPIPE is blocked but left out of taken_, so WaitFor never reports it as a request.
    if (requests == Requests::Stop) sigaddset(&held, SIGPIPE);
    // Children start with no signal held: the launcher clears the mask before exec.
    if (::sigprocmask(SIG_BLOCK, &held, nullptr) != 0) return LastError();
    return {};
}

std::error_code StopSignals::Open() {
    if (fd_) return {};
    const sigset_t taken = SetOf(taken_);
    // The descriptor keeps the set given here, and later calls return early, so a later Hold would
    // not change it.
    fd_.Reset(::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_) return LastError();
    return {};
}

int StopSignals::Take(std::error_code& error) {
    return WaitFor(std::chrono::milliseconds(0), error);
}

int StopSignals::WaitFor(std::chrono::milliseconds period, std::error_code& error) {
    error.clear();
    const sigset_t taken = SetOf(taken_);
    const auto deadline = std::chrono::steady_clock::now() + period;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        timespec timeout{0, 0};
        if (left > 0) {
            // With 1500 ms left this gives 1 s and 500000000 ns; with nothing left the timeout
            // stays zero and sigtimedwait merely polls.
            timeout.tv_sec = static_cast<time_t>(left / 1000000000);
            timeout.tv_nsec = static_cast<long>(left % 1000000000);
        }
        const int got = ::sigtimedwait(&taken, nullptr, &timeout);
        if (got > 0) return got;
        if (errno == EAGAIN) return 0;
        // EINTR (a stop and continue, say) resumes the rest of the period.
        if (errno != EINTR) {
            error = LastError();
            return 0;
        }
        if (left <= 0) return 0;
    }
}

}  // namespace platform
