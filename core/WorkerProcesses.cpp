#include "core/WorkerProcesses.h"

#include <algorithm>

#include "core/Handover.h"
#include "platform/handover.h"
#include "platform/pipe.h"

WorkerProcesses::WorkerProcesses(Launcher launcher, WorkerConsoles* consoles)
    : Launch(std::move(launcher)), Consoles(consoles) {
    std::error_code error;
    Ends = platform::EventSet::Make(error);
    if (!error) Outputs = platform::EventSet::Make(error);
    // Said by every start, which cannot watch what it would start.
    if (error) SetsError = "cannot watch workers: " + error.message();
}

WorkerProcesses::~WorkerProcesses() {
    for (auto& entry : WorkerHandles) {
        if (!entry.Process || entry.Process.Reaped()) continue;
        entry.Process.Kill();
        entry.Process.TryReap();
    }
    for (auto& entry : Apart) {
        entry.Process.Kill();
        entry.Process.TryReap();
    }
}

bool WorkerProcesses::AnyAlive() const {
    for (std::int32_t i = 0; i < ChannelCount; ++i)
        if (Alive(i)) return true;
    return !Apart.empty();
}

std::string WorkerProcesses::Start(std::int32_t channel, bool shown) {
    auto& entry = WorkerHandles[static_cast<std::size_t>(channel)];
    // A worker still alive in this entry (being stopped, say) is kept watched apart.
    Forget(channel);
    if (!SetsError.empty()) return SetsError;
    // Its standard output and error go to the manager, hidden and shown alike, except a shown
    // worker with no window to show it, which writes where the manager writes.
    platform::UniqueFd writeEnd;
    if (!shown || Consoles != nullptr) {
        std::error_code error;
        auto pipe = platform::MakePipe(true, error);
        if (error) return "cannot make a pipe for its output: " + error.message();
        entry.Output = std::move(pipe.ReadEnd);
        writeEnd = std::move(pipe.WriteEnd);
        entry.OutputToken = NextToken++;
        if (auto watch = Outputs.Add(entry.Output.Get(), entry.OutputToken)) {
            entry.Output.Reset();
            return "cannot watch its output: " + watch.message();
        }
    }
    WorkerStart start = Launch({channel, !shown, writeEnd.Get(), Batch});
    entry.Process = std::move(start.Handle);
    entry.Token = NextToken++;
    if (!entry.Process) {
        DropOutput(entry);
        return start.Error;
    }
    if (auto error = Ends.Add(entry.Process.Fd(), entry.Token)) {
        // Its end could never be seen: it must not run unwatched.
        entry.Process.Kill();
        DropOutput(entry);
        entry.Process = platform::Process();
        return "cannot watch its end: " + error.message();
    }
    entry.Program = std::move(start.Program);
    if (shown && Consoles != nullptr)
        Consoles->ShowConsole(channel, "Lintack " + std::string(1, KindLetter(channel)) + " " +
                                           std::to_string(channel));
    return {};
}

void WorkerProcesses::DropOutput(Entry& entry) {
    if (!entry.Output) return;
    Outputs.Remove(entry.Output.Get());
    entry.Output.Reset();
}

void WorkerProcesses::DropHandle(Entry& entry) {
    if (entry.Process) Ends.Remove(entry.Process.Fd());
}

std::vector<Watch> WorkerProcesses::Watches() const {
    std::vector<Watch> watches;
    if (Ends) watches.push_back({Ends.Fd(), EndsToken});
    if (Outputs && !Resting) watches.push_back({Outputs.Fd(), OutputToken});
    return watches;
}

void WorkerProcesses::RestOutputs(bool rest) {
    if (rest == Resting) return;
    Resting = rest;
    ++Generation;
}

std::vector<std::uint64_t> WorkerProcesses::EndsReady() const {
    if (!Ends) return {};
    std::error_code error;
    return Ends.Ready(ChannelCount + Apart.size(), error);
}

std::vector<std::int32_t> WorkerProcesses::OutputsReady(std::size_t most) const {
    std::vector<std::int32_t> channels;
    if (!Outputs) return channels;
    std::error_code error;
    for (const std::uint64_t token : Outputs.Ready(most, error))
        for (std::int32_t i = 0; i < ChannelCount; ++i) {
            const auto& entry = WorkerHandles[static_cast<std::size_t>(i)];
            if (entry.Output && entry.OutputToken == token) {
                channels.push_back(i);
                break;
            }
        }
    return channels;
}

std::size_t WorkerProcesses::WatchedCount() const {
    std::size_t count = Apart.size();
    for (const auto& entry : WorkerHandles)
        count += (entry.Process && !entry.Process.Reaped() ? 1 : 0) + (entry.Output ? 1 : 0);
    return count;
}

void WorkerProcesses::CloseOutput(std::int32_t channel) {
    DropOutput(WorkerHandles[static_cast<std::size_t>(channel)]);
}

void WorkerProcesses::ReadOutput(std::int32_t channel, std::string& into, std::size_t most,
                                 bool& ended) {
    ended = false;
    auto& entry = WorkerHandles[static_cast<std::size_t>(channel)];
    if (!entry.Output) {
        ended = true;
        return;
    }
    char chunk[16384];
    while (most > 0) {
        std::error_code error;
        const std::size_t got =
            platform::ReadSome(entry.Output.Get(), chunk, std::min(sizeof chunk, most), error);
        if (error == std::errc::resource_unavailable_try_again) return;
        if (error || got == 0) {
            // Ended: the worker, and whatever it left holding the pipe, are done with it.
            DropOutput(entry);
            ended = true;
            return;
        }
        into.append(chunk, got);
        most -= got;
    }
}

std::error_code WorkerProcesses::RequestExit(std::int32_t channel) const {
    const auto& process = WorkerHandles[static_cast<std::size_t>(channel)].Process;
    // Asked for, not required, as the raise was: refused, the worker ends as it is.
    (void)process.LowerPriority();
    return process.RequestExit();
}

std::error_code WorkerProcesses::Kill(std::int32_t channel) const {
    return WorkerHandles[static_cast<std::size_t>(channel)].Process.Kill();
}

bool WorkerProcesses::Alive(std::int32_t channel) const {
    const auto& process = WorkerHandles[static_cast<std::size_t>(channel)].Process;
    // A worker that has exited but has not been reaped still counts as alive, so its handle stays
    // watched until Reap collects it.
    return process && !process.Reaped();
}

bool WorkerProcesses::Started(std::int32_t channel) const {
    // Stays true after an ordinary reap, which leaves the reaped handle in the entry; only Alive
    // turns false then.
    return static_cast<bool>(WorkerHandles[static_cast<std::size_t>(channel)].Process);
}

int WorkerProcesses::Pid(std::int32_t channel) const {
    return Alive(channel) ? WorkerHandles[static_cast<std::size_t>(channel)].Process.Pid() : 0;
}

void WorkerProcesses::Forget(std::int32_t channel) {
    auto& entry = WorkerHandles[static_cast<std::size_t>(channel)];
    if (!entry.Process && !entry.Output) return;
    // What a worker that counts for nothing writes from now on is nobody's to read.
    DropOutput(entry);
    // Kept apart, its handle stays in the set with the same token.
    if (entry.Process && !entry.Process.Reaped()) Apart.push_back(std::move(entry));
    entry = Entry();
}

WorkerProcesses::Entry* WorkerProcesses::Find(std::uint64_t token, std::int32_t& channel) {
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        auto& entry = WorkerHandles[static_cast<std::size_t>(i)];
        if (entry.Process && entry.Token == token) {
            channel = i;
            return &entry;
        }
    }
    // Both a worker kept apart and an unknown token leave the channel at -1; only the returned
    // pointer tells them apart. That pointer may lead into Apart, so it holds only until that list
    // changes.
    channel = -1;
    for (auto& entry : Apart)
        if (entry.Token == token) return &entry;
    return nullptr;
}

std::optional<std::pair<std::int32_t, WorkerEnd>> WorkerProcesses::Reap(std::uint64_t token,
                                                                        CoreClock::time_point now) {
    std::int32_t channel = -1;
    Entry* entry = Find(token, channel);
    if (entry == nullptr || entry->Process.Reaped()) return std::nullopt;
    // A handle that cannot be reaped is dropped from the watch, so that it cannot keep the loop
    // busy; the process is killed, as its end could never be seen.
    if (auto error = entry->Process.TryReap()) {
        entry->Process.Kill();
        DropHandle(*entry);
        entry->Process = platform::Process();
        if (channel < 0) return std::nullopt;
        WorkerEnd unseen;
        unseen.At = now;
        unseen.Known = false;
        return std::make_pair(channel, unseen);
    }
    if (!entry->Process.Reaped()) return std::nullopt;
    DropHandle(*entry);
    if (channel < 0) {
        std::erase_if(Apart, [](const Entry& apart) { return apart.Process.Reaped(); });
        return std::nullopt;
    }
    return std::make_pair(channel, EndOf(entry->Process, now));
}

WorkerEnd WorkerProcesses::EndOf(const platform::Process& process, CoreClock::time_point now) {
    WorkerEnd end;
    end.Pid = process.Pid();
    end.ExitCode = process.ExitCode();
    end.Signal = process.TermSignal();
    end.At = now;
    end.Known = process.StatusKnown();
    return end;
}

void WorkerProcesses::NoteProgram(Entry& entry) {
    if (!OwnProgram) {
        std::error_code error;
        OwnProgram = platform::OwnProgramIdentity(error);
        if (error) OwnProgram = platform::FileIdentity{};
    }
    std::error_code unknown;
    const auto file = platform::ProgramIdentityOf(entry.Process.Pid(), unknown);
    // Whatever happens at the path from now on, this is the file it runs.
    if (!unknown && file == *OwnProgram) return;
    entry.ProgramKnown = true;
    if (!unknown && !entry.Program.empty()) entry.ProgramFile = file;
}

bool WorkerProcesses::CheckPrograms() {
    // The file at each path now, looked at once however many workers run it.
    std::vector<std::pair<std::string, std::optional<platform::FileIdentity>>> atPath;
    bool changed = false;
    std::string replaced;
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        auto& entry = WorkerHandles[static_cast<std::size_t>(i)];
        bool outdated = false;
        if (Alive(i) && !entry.ProgramKnown) NoteProgram(entry);
        if (Alive(i) && entry.ProgramFile) {
            auto found = std::find_if(atPath.begin(), atPath.end(), [&](const auto& path) {
                return path.first == entry.Program;
            });
            if (found == atPath.end()) {
                std::error_code error;
                const auto now = platform::IdentityOf(entry.Program, error);
                // Nothing there is no longer the program either; a look that failed otherwise
                // (a folder made unreadable) says nothing about it.
                std::optional<platform::FileIdentity> known;
                if (!error) {
                    known = now;
                } else if (error == std::errc::no_such_file_or_directory) {
                    known = platform::FileIdentity{};
                }
                atPath.emplace_back(entry.Program, known);
                found = std::prev(atPath.end());
            }
            outdated = found->second && *found->second != *entry.ProgramFile;
        }
        if (outdated != entry.Outdated) changed = true;
        entry.Outdated = outdated;
        if (outdated && replaced.empty()) replaced = entry.Program;
    }
    ReplacedProgram = replaced;
    return changed;
}

bool WorkerProcesses::Outdated(std::int32_t channel) const {
    return Alive(channel) && WorkerHandles[static_cast<std::size_t>(channel)].Outdated;
}

HandedWorker WorkerProcesses::Save(std::int32_t channel) const {
    const auto& entry = WorkerHandles[static_cast<std::size_t>(channel)];
    if (!entry.Process) return {};
    return {entry.Process.Pid(), entry.Process.Fd(), entry.Output.Get(), entry.Process.Reaped(),
            entry.Program,       entry.ProgramFile,  entry.ProgramKnown, entry.Outdated};
}

std::vector<HandedWorker> WorkerProcesses::SaveApart() const {
    std::vector<HandedWorker> apart;
    for (const auto& entry : Apart) {
        HandedWorker& worker = apart.emplace_back();
        worker.Pid = entry.Process.Pid();
        worker.Handle = entry.Process.Fd();
    }
    return apart;
}

std::string WorkerProcesses::Adopt(std::int32_t channel, const HandedWorker& worker) {
    if (worker.Handle < 0) return {};
    Entry entry;
    // Descriptors kept across the exec close on the next one again. Setting the flag of an open
    // descriptor cannot fail (only a closed one gives EBADF), so nothing is left to report.
    if (platform::IsOpenDescriptor(worker.Handle)) (void)platform::KeepOnExec(worker.Handle, false);
    if (platform::IsPipe(worker.Output)) {
        (void)platform::KeepOnExec(worker.Output, false);
        entry.Output.Reset(worker.Output);
        entry.OutputToken = NextToken++;
    }
    if (worker.Reaped) {
        // Ended and told already: a handle that only says a worker was started.
        if (platform::IsOpenDescriptor(worker.Handle)) {
            entry.Process = platform::Process::Adopt(platform::UniqueFd(worker.Handle), worker.Pid);
            entry.Process.TryReap();
        }
    } else {
        std::error_code error;
        platform::UniqueFd handle;
        if (platform::IsOpenDescriptor(worker.Handle) &&
            platform::PidOfHandle(worker.Handle, error) == worker.Pid && !error) {
            handle.Reset(worker.Handle);
        } else {
            // Not the handle it was said to be: the child's number still names it, as nobody
            // but this process reaps it.
            handle = platform::OpenChildHandle(worker.Pid, error);
            if (!handle)
                return "process " + std::to_string(worker.Pid) +
                       " cannot be taken over: " + error.message();
        }
        entry.Process = platform::Process::Adopt(std::move(handle), worker.Pid);
    }
    entry.Token = NextToken++;
    // Watched as a worker this program started is.
    std::string unwatched = SetsError;
    if (unwatched.empty() && entry.Output)
        if (auto error = Outputs.Add(entry.Output.Get(), entry.OutputToken))
            unwatched = "cannot watch its output: " + error.message();
    if (unwatched.empty() && entry.Process && !entry.Process.Reaped())
        if (auto error = Ends.Add(entry.Process.Fd(), entry.Token))
            unwatched = "cannot watch its end: " + error.message();
    if (!unwatched.empty()) {
        // Its end could never be seen: it must not run unwatched. Killed, it ends at once.
        if (entry.Process && !entry.Process.Reaped() && !entry.Process.Kill())
            (void)entry.Process.WaitFor(std::chrono::seconds(5));
        DropOutput(entry);
        return "process " + std::to_string(worker.Pid) + " cannot be taken over: " + unwatched;
    }
    entry.Program = worker.Program;
    entry.ProgramFile = worker.ProgramFile;
    entry.ProgramKnown = worker.ProgramKnown;
    entry.Outdated = worker.Outdated;
    if (entry.Outdated && ReplacedProgram.empty()) ReplacedProgram = entry.Program;
    ++Generation;
    if (channel < 0) {
        if (entry.Process && !entry.Process.Reaped()) Apart.push_back(std::move(entry));
        return {};
    }
    WorkerHandles[static_cast<std::size_t>(channel)] = std::move(entry);
    return {};
}
