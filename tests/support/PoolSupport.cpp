/*
 * Runs a worker pool inside a test. The pool gets its workers from a launcher, and one loop polls
 * the pool's watches, passes it ready descriptors and due timers, and tries the test's condition
 * before each round. Ending the pool is a kill command followed by that same loop.
 */
#include "support/PoolSupport.h"

#include "platform/poll.h"

namespace testing_support {

std::vector<std::string> Numbered(const std::string& suffix) {
    std::vector<std::string> lines;
    for (int i = 0; i < ChannelCount; ++i) lines.push_back(std::to_string(i) + suffix);
    return lines;
}

Launcher StandInWorkers(const std::string& testChild, const std::string& board) {
    // Both strings are captured by copy, since the launcher can be called after the caller's own
    // strings are gone.
    return [testChild, board](const LaunchRequest& request) {
        const std::string arguments = "post " + board + " " +
                                      std::string(1, KindLetter(request.Channel)) + " " +
                                      std::to_string(request.Channel);
        return StartWorker(testChild, arguments, request.HideConsole, request.OutputFd);
    };
}

bool Drive(WorkerPool& pool, const std::function<bool()>& done, std::chrono::milliseconds bound,
           bool timers, const std::function<CoreClock::time_point()>& clock) {
    const auto until = CoreClock::now() + bound;
    while (!done()) {
        if (CoreClock::now() >= until) return false;
        std::vector<platform::PollEntry> entries;
        std::vector<std::uint64_t> tokens;
        for (const Watch& watch : pool.Watches()) {
            entries.push_back({watch.Fd, watch.ForWriting});
            tokens.push_back(watch.Token);
        }
        auto deadline = until;
        // What is due is counted on `clock`, but the wait runs on the real one, so only the time
        // left carries over: due at 12 s with `clock` at 10 s waits 2 s from now, cut off at
        // `until`.
        if (timers)
            if (const auto due = pool.Deadline())
                deadline = std::min(deadline, CoreClock::now() + (*due - clock()));
        if (platform::Poll(entries, deadline)) return done();
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].Ready) pool.OnReady(tokens[i], clock());
        if (timers)
            if (const auto due = pool.Deadline(); due && *due <= clock()) pool.OnTimer(clock());
    }
    return true;
}

bool EndPool(WorkerPool& pool, const std::function<CoreClock::time_point()>& clock) {
    pool.Act(command::KillAll{}, clock());
    return Drive(
        pool, [&] { return pool.Bank() == BankState::Idle; }, 20s, true, clock);
}

}  // namespace testing_support
