/*
 * Turns termination signals into something a poll loop can wait for, and wraps poll() with a
 * deadline on the steady clock. TerminationSignals::Open blocks the signals and makes a descriptor
 * for them; once a wait reports it readable, Take fetches the signal. Both forms of WaitReadable
 * go through Poll, which does the waiting.
 */
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/events.h"

namespace platform {

namespace {
std::error_code LastError() { return {errno, std::system_category()}; }
}  // namespace

std::error_code ResetInheritedSignals() {
    for (int signal : {SIGCHLD, SIGTERM}) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        if (::sigaction(signal, &action, nullptr) != 0) return LastError();
    }
    // The mask is cleared last: a signal that was already pending is delivered at this point, and
    // must meet the actions set above.
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return LastError();
    return {};
}

std::error_code TerminationSignals::Open() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // SIGPIPE is blocked but left out of the descriptor's set, so Take never returns it; a write
    // without a reader just fails with EPIPE.
    sigset_t held = set;
    sigaddset(&held, SIGPIPE);
    // Children start with no signal held: the launcher clears the mask before exec.
    if (::sigprocmask(SIG_BLOCK, &held, nullptr) != 0) return LastError();
    // Made after the block, so a signal arriving in between stays pending and can be read here
    // instead of ending the process. Being non-blocking is what lets Take return 0 when nothing
    // waits.
    fd_.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd_) return LastError();
    return {};
}

int TerminationSignals::Take() {
    signalfd_siginfo info{};
    for (;;) {
        const ssize_t got = ::read(fd_.Get(), &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
        if (got < 0 && errno == EINTR) continue;
        return 0;
    }
}

std::error_code Poll(std::vector<PollEntry>& entries,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::vector<pollfd> polled;
    polled.reserve(entries.size());
    for (auto& entry : entries) {
        // Cleared before the wait, so an interrupted or failed one leaves no mark from an earlier
        // call.
        entry.Ready = entry.Ended = false;
        polled.push_back({entry.Fd, static_cast<short>(entry.ForWriting ? POLLOUT : POLLIN), 0});
    }
    int timeout = -1;
    if (deadline) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with 0 again and again
        // until the deadline. A deadline already past gives a negative number, which is clamped to
        // 0 because poll() takes a negative timeout as no deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    const int got = ::poll(polled.data(), polled.size(), timeout);
    if (got < 0) return errno == EINTR ? std::error_code() : LastError();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].Ready = polled[i].revents != 0;
        // poll() reports these three without being asked. A hang-up can come together with POLLIN,
        // so an ended descriptor may still have data to read.
        entries[i].Ended = (polled[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    return {};
}

std::error_code WaitReadable(const std::vector<int>& fds,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             std::vector<int>& ready, std::vector<int>& ended) {
    ready.clear();
    ended.clear();
    std::vector<PollEntry> entries;
    entries.reserve(fds.size());
    for (int fd : fds) entries.push_back({fd});
    if (auto error = Poll(entries, deadline)) return error;
    for (const auto& entry : entries) {
        if (entry.Ready) ready.push_back(entry.Fd);
        if (entry.Ended) ended.push_back(entry.Fd);
    }
    return {};
}

std::error_code WaitReadable(const std::vector<int>& fds,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             std::vector<int>& ready) {
    std::vector<int> ended;
    return WaitReadable(fds, deadline, ready, ended);
}

std::string ProgramFolder(std::error_code& error) {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length < 0) {
        error = LastError();
        return {};
    }
    error.clear();
    // readlink() adds no terminating zero, so the length it returned sets the end.
    std::string folder(path, static_cast<std::size_t>(length));
    // "/opt/app/prog" gives "/opt/app"; "/prog" has its last slash at 0 and gives "/" rather than
    // an empty string.
    return folder.substr(0, folder.rfind('/') == 0 ? 1 : folder.rfind('/'));
}

}  // namespace platform
