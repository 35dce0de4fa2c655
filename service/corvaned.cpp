// corvaned: the channel manager without a window, for servers, services and anything else
// with no display. Starts the 200 workers at once, logs on standard output, and ends everything
// on SIGTERM, SIGINT or SIGHUP.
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
#include "core/StopRequests.h"
#include "core/Wording.h"
#include "core/WorkerPool.h"
#include "service/StampedLog.h"

namespace {

constexpr const char* Program = "corvaned";

// Reads the command line; an exit status when the program is to end at once.
std::optional<int> ReadOptions(int argc, char** argv, ManagerOptions& options) {
    CLI::App app(
        "Runs the 200 workers of a channel bank without a window: starts them all at once with "
        "their output kept for corvanectl tail, writes the log to standard output, and on "
        "SIGTERM, SIGINT or SIGHUP ends every worker, empties the board and exits.",
        Program);
    app.set_version_flag("-v,--version", std::string(Program) + " " + CORVANE_VERSION);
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
    try {
        app.parse(argc, argv);
        if (auto bad = CheckManagerOptions(options)) throw CLI::ValidationError(*bad);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::printf("%s %s\n", Program, CORVANE_VERSION);
        return 0;
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", Program,
                     error.what(), Program);
        return 2;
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

int Run(const ManagerOptions& options, const std::string& folder) {
    StampedLog out;
    LogHistory log(out);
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
    ControlServer control(pool, log, {Program, CORVANE_VERSION});
    log.Append(control.Listen(ManagerControlPlace(options.Control, setup.BoardName)).Message);
    loop.Add(control);
    pool.Act(command::SetRestart{options.Restart}, loop.Clock());
    if (options.Watchdog) pool.Act(command::SetWatchdog{options.Watchdog}, loop.Clock());

    pool.Act(command::StartAll{true}, loop.Clock());
    if (pool.WorkerCount() == 0) return Fail(out.Last());
    // A bank of which not one worker runs is no bank: say why, and let whoever started it (a
    // service manager, say) see that it failed.
    bool any = false;
    for (std::int32_t i = 0; i < ChannelCount && !any; ++i) any = pool.Channel(i).Pid != 0;
    if (!any) {
        log.Append(wording::CannotStart("not one could be started: " + pool.Channel(0).StartError));
        const int status = Fail(out.Last());
        EndEverything(pool, loop);
        return status;
    }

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
    const ManagerStart start = PrepareManager();
    for (const auto& warning : start.Warnings)
        std::fprintf(stderr, "%s: %s\n", Program, warning.c_str());
    ManagerOptions options;
    if (auto status = ReadOptions(argc, argv, options)) return *status;
    if (!start.Error.empty()) return Fail(start.Error);
    return Run(options, start.WorkerFolder);
}
