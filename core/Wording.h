// The operator's words: every log line the manager writes and every way it puts a channel's
// state, in one place, so that the window, the log of the windowless manager and the control
// socket all say the same thing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/ChannelInfo.h"
#include "core/ChannelTable.h"

namespace wording {

std::string Created(std::int32_t channel);  // "5 process created!"
std::string CouldNotCreate(std::int32_t channel, const std::string& why);
std::string Killed(std::int32_t channel);           // "5 process killed!"
std::string NoProcessToKill(std::int32_t channel);  // "5 had no process to kill"
std::string Listed(std::int32_t channel, const std::string& text, bool busy);  // "5:[CH 005]..."
std::string Restarted(std::int32_t channel, const WorkerEnd& cause);
std::string CouldNotRestart(std::int32_t channel, const std::string& why);
std::string GivenUp(std::int32_t channel, std::size_t ends, std::chrono::milliseconds window,
                    const WorkerEnd& last);
std::string EndedByItself(std::int32_t channel, const WorkerEnd& end);
std::string CannotStart(const std::string& why);  // "cannot start the workers: ..."
// "uid 0 (process 4711)": who asked, through the control socket.
std::string Asker(unsigned user, int pid);
// "control socket: stop 5,7 asked by uid 0 (process 4711)"
std::string AskedBy(const std::string& what, unsigned user, int pid);
// The manager's program run anew: "reexec: corvaned 1.4.0 took over from corvaned 1.3.0, with
// 200 workers", and "reexec failed: WHY; this program goes on".
std::string TookOver(const std::string& now, const std::string& before, int workers);
std::string ReexecFailed(const std::string& why);
// What the watchdog takes: "the watchdog takes 3 to 86400 seconds: ..."
std::string WatchdogRange();
// Why a manager starts no bank on `board`: `other` (a process, in words) runs one there.
std::string BoardOfAnotherBank(const std::string& board, const std::string& other);
// What "Kill Process" of a manager without workers leaves, when `other` runs a bank on `board`.
std::string LeftToAnotherBank(const std::string& board, const std::string& other);

// The manager's lines in a channel's output, where a worker began and where it ended.
std::string WorkerStartedMark(int pid);             // "--- process 4711 started ---"
std::string WorkerEndedMark(const WorkerEnd& end);  // "--- process 4711 ended: signal KILL ---"
// A line of a worker's output as a log line quotes it: escaped, and cut short.
std::string Quoted(const std::string& line);

// "code 3", "signal KILL", "exit status unknown", or "stuck for 10 s" for a watchdog's kill.
std::string DescribeEnd(const WorkerEnd& end);
// "ended by code 3", "ended by signal KILL", "ended, exit status unknown", "stuck for 10 s".
std::string EndedBy(const WorkerEnd& end);

// The state in one word or two, as the counts and filters use it: "running", "stuck", ...
std::string StateWord(const ChannelInfo& channel);
// The state with its detail: "ended (signal KILL)", "restarting in 3 s", "could not start (...)".
std::string DescribeState(const ChannelInfo& channel, CoreClock::time_point now);
// "45 s", "3 min 05 s", "2 h 07 min": short enough for a column, exact enough to compare.
std::string Duration(CoreClock::duration span);

}  // namespace wording
