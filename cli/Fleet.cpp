#include "cli/Fleet.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "board/Printable.h"
#include "cli/CtlPrinting.h"
#include "cli/ManagerReply.h"
#include "cli/ReplyReader.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/poll.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace ctl {

using namespace std::chrono_literals;

namespace {

// How long a host's run has to end once asked to, before it is killed.
constexpr auto EndingGrace = 3s;

// The worse of two exit statuses: no manager (or a failure) over bad usage over channels that
// do not run over success.
int Worse(int a, int b) {
    auto rank = [](int status) {
        switch (status) {
            case Ok:
                return 0;
            case NotRunning:
                return 1;
            case Usage:
                return 2;
            default:
                return 3;
        }
    };
    return rank(a) >= rank(b) ? a : b;
}

// A message a host's corvanectl wrote, without its "corvanectl: " and the host's name, which
// come before it here anyway.
std::string WithoutProgram(std::string line, const std::string& host) {
    for (const std::string& prefix : {std::string(Program) + ": ", host + ": "})
        if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
    return line;
}

void SayFor(const std::string& host, const std::string& message) {
    std::fprintf(stderr, "%s: %s: %s\n", Program, host.c_str(), message.c_str());
}

// One host's corvanectl, from its start to its exit status.
struct HostRun {
    std::string host;
    platform::Process child;
    platform::UniqueFd out, err;
    std::string outText, errText;   // what came and is not yet given on
    std::vector<std::string> said;  // its messages, when given at the end
    // Its status, read as soon as its output ended: the hosts that are done are read while the
    // slower ones still answer, not all of them after the last. Kept only if its run succeeded.
    std::optional<json> shownStatus;
    Clock::time_point endBy = Clock::time_point::max();
    bool started = false, ended = false, asked = false, timedOut = false, stopped = false;
    int status = Failed;

    explicit HostRun(std::string name) : host(std::move(name)) {}
    bool Running() const { return started && !ended; }
};

class Fleet {
public:
    explicit Fleet(const FleetPlan& plan) : plan_(plan) {
        for (const std::string& host : plan.hosts) runs_.push_back(std::make_unique<HostRun>(host));
        std::error_code error;
        const std::string folder = platform::ProgramFolder(error);
        if (error)
            Fail(Failed, "cannot find this program to run it for each host: " + error.message());
        self_ = folder + "/" + Program;
    }

    // However the run ends (a reader that went away, say), no host's run outlives it: all are
    // asked to end at once, then killed after the grace.
    ~Fleet() {
        std::vector<platform::Process*> left;
        for (const auto& run : runs_)
            if (run->child && !run->child.Reaped()) {
                run->child.RequestExit();
                left.push_back(&run->child);
            }
        if (left.empty()) return;
        if (platform::WaitForAll(
                left, std::chrono::duration_cast<std::chrono::milliseconds>(EndingGrace))) {
            for (platform::Process* child : left)
                if (!child->Reaped()) child->Kill();
            platform::WaitForAll(left, 2s);
        }
    }
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    int Run() {
        StopRequests stop;
        std::size_t next = 0;
        for (;;) {
            while (!stopping_ && next < runs_.size() && Running() < plan_.parallel)
                Start(*runs_[next++]);
            if (Running() == 0 && (stopping_ || next == runs_.size())) break;
            Wait(stop);
        }
        for (std::size_t i = next; i < runs_.size(); ++i) runs_[i]->stopped = true;
        return Finish();
    }

private:
    unsigned Running() const {
        return static_cast<unsigned>(std::count_if(runs_.begin(), runs_.end(),
                                                   [](const auto& run) { return run->Running(); }));
    }

    void Start(HostRun& run) {
        run.started = true;
        std::error_code error;
        platform::Pipe out = platform::MakePipe(true, error), err;
        if (!error) err = platform::MakePipe(true, error);
        run.out = std::move(out.ReadEnd);
        run.err = std::move(err.ReadEnd);
        if (!error) {
            platform::SpawnOptions options;
            options.output = platform::Stdio::Fd;
            options.outputFd = out.WriteEnd.Get();
            options.errorFd = err.WriteEnd.Get();
            // Ctrl-C is this program's to pass on; none of them outlives it.
            options.ownProcessGroup = true;
            options.endWithParent = true;
            options.environment = {"CORVANE_HOST=" + run.host};
            run.child = platform::Process::Spawn(self_, plan_.args, options, error);
        }
        if (error) {
            run.ended = true;
            run.said.push_back("cannot run " + self_ + ": " + error.message());
            if (plan_.shown == FleetPlan::Shown::Lines) SayFor(run.host, run.said.back());
            run.status = Failed;
            return;
        }
        if (plan_.bound) run.endBy = Clock::now() + *plan_.bound;
    }

    // Waits for what the running hosts send, their ends, their bounds and a stop request.
    void Wait(StopRequests& stop) {
        std::vector<platform::PollEntry> entries{{stop.Fd()}};
        std::vector<std::pair<HostRun*, int>> whose;  // 0: output, 1: errors, 2: the process
        auto until = Clock::time_point::max();
        for (const auto& run : runs_) {
            if (!run->Running()) continue;
            if (run->out) entries.push_back({run->out.Get()}), whose.emplace_back(run.get(), 0);
            if (run->err) entries.push_back({run->err.Get()}), whose.emplace_back(run.get(), 1);
            entries.push_back({run->child.Fd()});
            whose.emplace_back(run.get(), 2);
            until = std::min(until, run->endBy);
        }
        if (auto error = platform::Poll(
                entries, until == Clock::time_point::max() ? std::nullopt : std::optional(until)))
            Fail(Failed, "cannot wait for the hosts: " + error.message());
        if (entries[0].Ready) {
            // Asked to end: every host's run is ended, and so its ssh.
            stopping_ = true;
            for (const auto& run : runs_)
                if (run->Running() && !run->asked) EndRun(*run, Clock::now());
            // Taken, so that the descriptor turns quiet.
            stop.ComeWithin(0s);
        }
        for (std::size_t i = 0; i < whose.size(); ++i) {
            if (!entries[i + 1].Ready) continue;
            auto [run, what] = whose[i];
            if (what == 0) Take(*run, run->out, run->outText, false);
            if (what == 1) Take(*run, run->err, run->errText, true);
        }
        for (std::size_t i = 0; i < whose.size(); ++i)
            if (entries[i + 1].Ready && whose[i].second == 2) Ended(*whose[i].first);
        const auto now = Clock::now();
        for (const auto& run : runs_) {
            if (!run->Running() || now < run->endBy) continue;
            if (!run->asked) {
                run->timedOut = true;
                EndRun(*run, now);
            } else {
                run->child.Kill();
                run->endBy = Clock::time_point::max();
            }
        }
    }

    void EndRun(HostRun& run, Clock::time_point now) {
        run.asked = true;
        run.child.RequestExit();
        run.endBy = now + EndingGrace;
    }

    // Reads what is there on `fd`; closes it at its end.
    void Take(HostRun& run, platform::UniqueFd& fd, std::string& text, bool errors) {
        char chunk[65536];
        for (;;) {
            std::error_code error;
            const std::size_t got = platform::ReadSome(fd.Get(), chunk, sizeof chunk, error);
            if (error == std::errc::resource_unavailable_try_again) break;
            if (error || got == 0) {
                fd.Reset();
                // A status is read as soon as it is whole, while its corvanectl still ends.
                if (!errors && plan_.shown != FleetPlan::Shown::Lines)
                    run.shownStatus = StatusIn(text);
                if (!text.empty()) text += '\n';
                break;
            }
            text.append(chunk, got);
        }
        GiveLines(run, text, errors);
    }

    // Gives on the complete lines of `text`: output as it comes only when shown so; messages
    // kept for the end when the output is kept too, so that they come beside it.
    void GiveLines(HostRun& run, std::string& text, bool errors) {
        if (!errors && plan_.shown != FleetPlan::Shown::Lines) return;
        std::size_t start = 0, end;
        std::string out;
        while ((end = text.find('\n', start)) != std::string::npos) {
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            if (errors) {
                run.said.push_back(WithoutProgram(line, run.host));
                if (plan_.shown == FleetPlan::Shown::Lines) SayFor(run.host, run.said.back());
            } else {
                out += run.host + ": " + line + "\n";
            }
        }
        text.erase(0, start);
        if (!out.empty()) Print(out);
    }

    void Ended(HostRun& run) {
        if (run.child.TryReap() || !run.child.Reaped()) return;
        // What it wrote just before it ended is still to be read.
        if (run.out) Take(run, run.out, run.outText, false);
        if (run.err) Take(run, run.err, run.errText, true);
        run.out.Reset();
        run.err.Reset();
        run.ended = true;
        if (run.child.ExitCode() >= 0 && !run.timedOut) {
            run.status = run.child.ExitCode();
            if (run.status != Ok && run.status != NotRunning)
                run.shownStatus.reset();
            else if (!run.shownStatus && plan_.shown != FleetPlan::Shown::Lines)
                run.shownStatus = StatusIn(run.outText);  // its output had not ended
            return;
        }
        run.status = Failed;
        run.shownStatus.reset();
        std::string why;
        if (run.timedOut)
            why = "no answer within " + plan_.boundWords;
        else if (stopping_)
            why = "stopped before it was done";
        else
            why = "its corvanectl ended by signal " + platform::SignalName(run.child.TermSignal());
        run.said.push_back(why);
        if (plan_.shown == FleetPlan::Shown::Lines) SayFor(run.host, why);
    }

    int Finish() {
        int worst = Ok;
        for (const auto& run : runs_) {
            if (run->stopped && !run->started) {
                run->said.push_back("not asked: stopped before its turn");
                if (plan_.shown == FleetPlan::Shown::Lines) SayFor(run->host, run->said.back());
                run->status = Failed;
            }
            worst = Worse(worst, run->status);
        }
        if (plan_.shown == FleetPlan::Shown::StatusTable) PrintTable();
        if (plan_.shown == FleetPlan::Shown::StatusJson) PrintJson();
        return worst;
    }

    // A host's status, as its corvanectl printed it; none when it printed none.
    static std::optional<json> StatusIn(const std::string& text) {
        Oversize oversize = Oversize::None;
        json status = ReadJson(text, oversize);
        if (!Field(status, "channels").is_array()) return std::nullopt;
        return status;
    }

    void SayAll(HostRun& run, const std::optional<json>& status) {
        for (const std::string& message : run.said) SayFor(run.host, message);
        if (status && run.status == NotRunning)
            SayFor(run.host,
                   "channels that do not run: " + NotRunningList(Field(*status, "channels")));
        if (!status && run.said.empty() && run.status != Ok)
            SayFor(run.host, "its corvanectl gave no status (exit status " +
                                 std::to_string(run.status) + ")");
    }

    void PrintTable() {
        std::size_t width = 4;
        for (const auto& run : runs_) width = std::max(width, run->host.size());
        std::string policies, rows, counts;
        for (const auto& run : runs_) {
            const auto& status = run->shownStatus;
            if (!status) continue;
            const json& channels = Field(*status, "channels");
            policies += run->host + ": " + PolicyLine(*status);
            rows += StatusRows(channels, run->host, width);
            counts += run->host + ": " + CountsLine(channels);
        }
        if (!policies.empty()) Print(policies + StatusHeader(width) + rows + counts);
        for (const auto& run : runs_) SayAll(*run, run->shownStatus);
    }

    void PrintJson() {
        std::string out;
        for (const auto& run : runs_) {
            const auto& status = run->shownStatus;
            json line = {{"host", run->host}, {"exit_status", run->status}};
            if (status) {
                line["status"] = *status;
            } else {
                std::string message;
                for (const std::string& said : run->said)
                    message += (message.empty() ? "" : "; ") + said;
                line["error"] = message.empty() ? "its corvanectl gave no status" : message;
            }
            out += StatusJson(line);
        }
        Print(out);
        for (const auto& run : runs_) SayAll(*run, run->shownStatus);
    }

    const FleetPlan& plan_;
    std::vector<std::unique_ptr<HostRun>> runs_;
    std::string self_;
    bool stopping_ = false;
};

}  // namespace

int RunOnHosts(const FleetPlan& plan) { return Fleet(plan).Run(); }

std::vector<std::string> WithoutHosts(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--host") {
            ++i;
            continue;
        }
        if (arg.rfind("--host=", 0) == 0) continue;
        args.push_back(arg);
    }
    return args;
}

}  // namespace ctl
