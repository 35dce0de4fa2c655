// corvaned: the channel manager without a window, for servers, services and anything else
// with no display. Starts the 200 workers at once, logs on standard output, and ends everything
// on SIGTERM, SIGINT or SIGHUP. Asked to (corvanectl reexec), it runs its program anew in the same
// process, and the new program takes the running bank over.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "control/ControlServer.h"
#include "core/LogHistory.h"
#include "core/ManagerOptions.h"
#include "core/ManagerStart.h"
#include "core/PollLoop.h"
#include "core/Reexec.h"
#include "core/StopRequests.h"
#include "core/Wording.h"
#include "core/WorkerPool.h"
#include "service/BuildVersion.h"
#include "service/StampedLog.h"

namespace {

constexpr const char* Program = "corvaned";

// Reads the command line; an exit status when the program is to end at once.
std::optional<int> ReadOptions(int argc, char** argv, ManagerOptions& options) {
    bool check = false;
    CLI::App app(
        "Runs the 200 workers of a channel bank without a window: starts them all at once with "
        "their output kept for corvanectl tail, writes the log to standard output, and on "
        "SIGTERM, SIGINT or SIGHUP ends every worker, empties the board and exits.",
        Program);
    app.set_version_flag("-v,--version", std::string(Program) + " " + ProgramVersion);
    for (const ManagerOption& option : ManagerOptionTable()) {
        const std::string name = std::string("--") + option.Name;
        if (option.ValueName == nullptr) {
            app.add_flag_callback(
                name, [&options, &option] { TakeManagerOption(options, option.Name, {}); },
                option.Help);
            continue;
        }
        app.add_option_function<std::string>(
               name,
               [&options, &option](const std::string& value) {
                   if (auto bad = TakeManagerOption(options, option.Name, value))
                       throw CLI::ValidationError(*bad);
               },
               option.Help)
            ->type_name(option.ValueName);
    }
    // Asked by the program before this one, which runs this one only once it answers yes.
    app.add_flag(CheckOption, check,
                 "Reads the state a running manager hands over on standard input, says whether "
                 "this program takes it (exit status 0) or why not, and ends")
        ->group("");
    try {
        app.parse(argc, argv);
        if (auto bad = CheckManagerOptions(options)) throw CLI::ValidationError(*bad);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::printf("%s %s\n", Program, ProgramVersion);
        return 0;
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", Program,
                     error.what(), Program);
        return 2;
    }
    if (check) {
        const auto refused = CheckHandover();
        if (refused) std::fprintf(stderr, "%s: %s\n", Program, refused->c_str());
        return refused ? 1 : 0;
    }
    return std::nullopt;
}

// Says `line` on standard error as well as in the log: the start failed, or the bank did.
int Fail(const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", Program, line.c_str());
    return 1;
}

// What closing the window does: every worker is asked to end, then killed if it does not, and
// the board is emptied once they are gone; the loop runs meanwhile, so that their ends are seen.
void EndEverything(WorkerPool& pool, PollLoop& loop) {
    pool.Act(command::KillAll{}, loop.Clock());
    // The kill gives up on a worker after its graces; the bound is for a loop that failed.
    loop.RunUntil([&] { return pool.Bank() == BankState::Idle; }, std::chrono::seconds(60));
}

// What a new program of the manager, run by the one before it, says to the client that asked.
nlohmann::ordered_json TakenOver(const HandedBank& bank, const WorkerPool& pool,
                                 const std::vector<std::string>& lost) {
    int workers = 0;
    for (std::int32_t i = 0; i < ChannelCount; ++i) workers += pool.Channel(i).Pid != 0 ? 1 : 0;
    return {{"program", Program},
            {"version", ProgramVersion},
            {"before", {{"program", bank.Program}, {"version", bank.Version}}},
            {"workers", workers},
            {"lost", lost}};
}

// Runs the manager's program anew, handing it what it needs to go on where this one is.
std::string HandOver(const WorkerPool& pool, const LogHistory& log, const ControlServer& control,
                     const ControlServer::ReexecAsked& asked, const std::string& folder,
                     const std::vector<std::string>& args) {
    HandedBank bank;
    bank.Program = Program;
    bank.Version = ProgramVersion;
    pool.SaveTo(bank);
    control.SaveTo(bank, asked);
    bank.Log = log.Last(LogHistory::Kept);
    bank.LogWritten = log.LastNumber();
    // The installed path, not /proc/self/exe: after an upgrade that names the old program.
    return RunAnew(folder + "/" + WindowlessManager, args, bank);
}

int Run(const ManagerOptions& options, const std::string& folder,
        const std::vector<std::string>& args, std::optional<HandedBank> handed) {
    StampedLog out;
    LogHistory log(out);
    if (handed) log.Restore(handed->Log, handed->LogWritten);
    PollLoop loop;
    int stopSignal = 0;
    StopRequests stops([&stopSignal](int signal) { stopSignal = signal; });
    if (!stops.Error().empty()) return Fail(stops.Error());
    loop.Add(stops);
    WorkerPool::Setup setup;
    setup.BoardName = BoardNameInUse(options.Board);
    setup.WorkerFolder = folder;
    setup.ReportEnds = true;
    setup.Policy = options.Policy;
    setup.Output = options.Output;
    WorkerPool pool(log, setup, loop.Clock());
    loop.Add(pool);
    ControlServer control(pool, log, {Program, ProgramVersion});
    control.RunAnewHook = [&](const ControlServer::ReexecAsked& asked) {
        return HandOver(pool, log, control, asked, folder, args);
    };
    if (handed) {
        const auto lost = pool.TakeOver(*handed, loop.Clock());
        const auto answer = TakenOver(*handed, pool, lost);
        log.Append(wording::TookOver(std::string(Program) + " " + ProgramVersion,
                                     handed->Program + " " + handed->Version,
                                     answer["workers"].get<int>()));
        log.Append(control.TakeOver(*handed, answer).Message);
        handed.reset();
    } else {
        log.Append(control.Listen(ManagerControlPlace(options.Control, setup.BoardName)).Message);
        pool.Act(command::SetRestart{options.Restart}, loop.Clock());
        if (options.Watchdog) pool.Act(command::SetWatchdog{options.Watchdog}, loop.Clock());

        pool.Act(command::StartAll{true}, loop.Clock());
        if (pool.WorkerCount() == 0) return Fail(out.Last());
        // A bank of which not one worker runs is no bank: say why, and let whoever started it (a
        // service manager, say) see that it failed.
        bool any = false;
        for (std::int32_t i = 0; i < ChannelCount && !any; ++i) any = pool.Channel(i).Pid != 0;
        if (!any) {
            log.Append(
                wording::CannotStart("not one could be started: " + pool.Channel(0).StartError));
            const int status = Fail(out.Last());
            EndEverything(pool, loop);
            return status;
        }
    }
    loop.Add(control);

    while (stopSignal == 0) {
        if (auto error = loop.RunOnce()) {
            log.Append("cannot wait for the workers: " + error.message());
            const int status = Fail(out.Last());
            EndEverything(pool, loop);
            return status;
        }
        if (pool.AllGivenUp()) {
            log.Append("every channel has been given up and no worker runs; ending");
            const int status = Fail(out.Last());
            EndEverything(pool, loop);
            return status;
        }
    }
    EndEverything(pool, loop);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Run anew by the program before this one: its workers are this process's children, and
    // the state says where their descriptors are. A state that passed the trial (Reexec.h) but
    // cannot be read now leaves nothing to go on from: the process ends, and its workers with
    // it, as when a manager dies, rather than run a second bank beside theirs.
    std::optional<HandedBank> handed;
    try {
        handed = ReceiveHandover();
    } catch (const std::exception& failure) {
        return Fail(std::string("cannot take the bank over: ") + failure.what());
    }
    const ManagerStart start = PrepareManager(handed.has_value());
    for (const auto& warning : start.Warnings)
        std::fprintf(stderr, "%s: %s\n", Program, warning.c_str());
    ManagerOptions options;
    if (auto status = ReadOptions(argc, argv, options)) return *status;
    if (!start.Error.empty()) return Fail(start.Error);
    return Run(options, start.WorkerFolder, {argv + 1, argv + argc}, std::move(handed));
}
