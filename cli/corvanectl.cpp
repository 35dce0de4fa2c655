// corvanectl: operates a running manager through its control socket: the state of every
// channel, the window's commands, the restart policy and the watchdog, the log, a wait for
// deploy scripts and the manager's figures for Prometheus. Here its command line; the verbs are
// in CtlVerbs, the way to the manager in ManagerConnection, what it prints in CtlPrinting.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <optional>
#include <string>

#include "board/ChannelPlan.h"
#include "board/Printable.h"
#include "board/Unitsharedmem.h"
#include "cli/CtlPrinting.h"
#include "cli/CtlVerbs.h"
#include "cli/DialStdio.h"
#include "cli/Fleet.h"
#include "cli/SshConnection.h"
#include "platform/descriptors.h"
#include "platform/signals.h"

namespace ctl {
namespace {

// A number of seconds: a Range alone lets "nan" through, since it compares false either way.
const CLI::Validator FiniteSeconds(
    [](const std::string& text) {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value))
            return std::string("not a number of seconds: ") + text;
        return std::string();
    },
    "", "finite");

// The hosts to run on: --host, else CORVANE_HOST; none: this one.
std::vector<std::string> Hosts(const Options& options) {
    if (!options.hosts.empty()) return HostList(options.hosts);
    const char* named = std::getenv("CORVANE_HOST");
    if (named == nullptr || *named == '\0') return {};
    return HostList({named});
}

// Runs the verb here, on one host through ssh, or on several side by side.
int Dispatch(const std::string& verb, const Options& options, int argc, char** argv) {
    if (verb == "dial-stdio") {
        // CORVANE_HOST is an operator's, for the other verbs: a login that sets it still dials.
        if (!options.hosts.empty())
            Fail(Usage, "dial-stdio joins this host's own manager: it takes no --host");
        const auto local = LocalDialer(options.control, BoardNameInUse(options.board));
        return RunDialStdio(*local);
    }
    const std::vector<std::string> hosts = Hosts(options);
    if (hosts.empty())
        return RunVerb(verb, options, *LocalDialer(options.control, BoardNameInUse(options.board)));
    if (hosts.size() == 1) {
        // A stop request ends ssh before this program ends, whatever the verb; quietly, as a
        // stop request ends a local corvanectl.
        StopRequests stop;
        const auto dialer = SshDialer(hosts.front(), options.control, options.board);
        dialer->StopFd = stop.Fd();
        try {
            return RunVerb(verb, options, *dialer);
        } catch (const StopRequested&) {
            // A follow's stop is its end, also before it had begun to follow.
            if ((verb == "log" || verb == "tail") && options.follow) return Ok;
            throw Failure{Failed, {}};
        }
    }
    // A mistake is said once, not once for each host.
    CheckVerbWords(verb, options);
    if (options.metricsFile)
        Fail(Usage, "metrics --metrics-file writes one host's figures: give one --host");
    FleetPlan plan;
    plan.hosts = hosts;
    plan.args = WithoutHosts(argc, argv);
    plan.parallel = options.parallel;
    if (verb == "status") {
        plan.shown = options.json ? FleetPlan::Shown::StatusJson : FleetPlan::Shown::StatusTable;
        if (!options.json) plan.args.emplace_back("--json");
    }
    if (!RunsOn(verb, options)) {
        // Each host's corvanectl keeps its own bound; this one is for a host that does not.
        const auto own = AnswerBound(verb, options);
        plan.bound = own + std::chrono::seconds(5);
        char words[32];
        std::snprintf(words, sizeof words, "%g s",
                      std::chrono::duration<double>(*plan.bound).count());
        plan.boundWords = words;
    }
    return RunOnHosts(plan);
}

// Where the manager is, and how it is reached: on the program and on every verb, before the verb
// or after it (`status 5 --control P`). Each place's --host has a list of its own: CLI11 would
// have a later one replace an earlier one, and hosts given before the verb and after it are all
// asked.
void AddPlaceOptions(CLI::App& on, Options& options, std::list<std::vector<std::string>>& hosts) {
    on.add_option("--control", options.control,
                  "The manager's socket (also CORVANE_CONTROL); by default "
                  "$XDG_RUNTIME_DIR/corvane/control, else /tmp/corvane-UID/control, then "
                  "the service's /run/corvane/control.")
        ->type_name("PATH");
    on.add_option("--board", options.board,
                  "Operate the bank on the board NAME (also CORVANE_BOARD): its manager's "
                  "socket is control-NAME beside the default one's.")
        ->type_name("NAME");
    on.add_option("--host", hosts.emplace_back(),
                  "Operate the manager on HOST through ssh (also CORVANE_HOST): "
                  "ssh -T HOST -- corvanectl dial-stdio. Several hosts, as a,b,c or "
                  "repeated, run side by side, each line after its host's name.")
        ->type_name("HOST");
    on.add_option("--parallel", options.parallel,
                  "With several hosts, how many run at once (32 by default).")
        ->type_name("N")
        ->check(CLI::Range(1u, 1024u));
    on.add_option(
          "--timeout", options.timeout,
          "Give up after S seconds: for wait the whole wait (default: never), for "
          "the other verbs the manager's answer (default: 30, for reexec 90); with several hosts, "
          "each host's.")
        ->type_name("S")
        ->check(FiniteSeconds & CLI::Range(0.0, 1e9));
}

// The verbs, their words and their own options.
void AddVerbs(CLI::App& app, Options& options) {
    auto* status = app.add_subcommand("status",
                                      "Each channel's state, process, restarts, last "
                                      "end and text, and the counts.");
    status->add_option("CHANNELS", options.channels,
                       "The channels (all by default); several "
                       "lists are one.");
    status->add_flag("--json", options.json, "One JSON object, as the control socket gives it.");
    app.add_subcommand("start-all", "Start every worker with its console hidden.");
    app.add_subcommand("kill-all",
                       "End every worker and empty the board; returns once they ended.");
    app.add_subcommand("list", "Log every channel's text in the manager's log, and print it.");
    for (const char* verb : {"stop", "start"}) {
        auto* command = app.add_subcommand(
            verb, std::string(verb) == "stop" ? "Stop the channels' workers; nothing restarts them."
                                              : "Start the channels' workers, given-up ones too.");
        command->add_option("CHANNELS", options.channels, "The channels; several lists are one.")
            ->required();
    }
    auto* restart = app.add_subcommand(
        "restart",
        "restart CHANNELS: end the channels' workers and start new ones. restart CHANNELS "
        "--rolling: the same a batch at a time. restart --abort: end the rolling restart under "
        "way. restart on|off: whether workers that end by themselves are restarted.");
    restart->add_option("CHANNELS|on|off", options.switchOrChannels,
                        "The channels (outdated: those running a replaced program), or on or off.");
    auto* rolling = restart->add_flag(
        "--rolling", options.rolling,
        "Renew the channels a batch at a time, each batch once the one before has posted new "
        "texts; halt (exit 1, naming them) when a batch is not ready in time. Ctrl-C stops only "
        "the following: the manager goes on; restart --abort ends it.");
    restart
        ->add_option("--max-down", options.maxDown,
                     "With --rolling, at most N of the channels down at once (1 to 200; 10 by "
                     "default).")
        ->type_name("N")
        ->needs(rolling);
    restart
        ->add_option("--ready-within", options.readyWithin,
                     "With --rolling, halt when a batch has not posted within S seconds (1 to "
                     "3600; 10 by default).")
        ->type_name("S")
        ->needs(rolling);
    restart
        ->add_flag("--json", options.json,
                   "With --rolling, no progress line: how it ended, as one JSON object.")
        ->needs(rolling);
    restart->add_flag("--abort", options.abort, "End the rolling restart under way.")
        ->excludes(rolling);
    app.add_subcommand("version", "The manager's program and version, as it runs now.");
    app.add_subcommand("reexec",
                       "Have corvaned run its program anew (the one installed now) in the same "
                       "process; the workers run on, and the new program takes them over. When "
                       "the new program cannot, the old one goes on, and this fails saying why.");
    auto* watchdog = app.add_subcommand(
        "watchdog",
        "With restart on, kill and restart a channel whose text has stood still for "
        "SECONDS (at least 3); off turns it off.");
    watchdog->add_option("SECONDS|off", options.watchdog)->required();
    auto* log = app.add_subcommand("log", "The manager's log (it keeps the last 1000 lines).");
    log->add_option("-n,--lines", options.last, "Print the last N lines (10 by default).")
        ->type_name("N")
        ->check(CLI::Range(0, 1000));
    log->add_flag("-f,--follow", options.follow, "Then print each new line until Ctrl-C.");
    auto* tail = app.add_subcommand(
        "tail",
        "What the channel's workers wrote: the manager keeps its last 1000 lines or "
        "64 KiB, hidden workers' too.");
    tail->add_option("CHANNEL", options.channel, "The channel.")
        ->required()
        ->check(CLI::Range(FirstChannel, LastChannel));
    tail->add_option("-n,--lines", options.last, "Print the last N lines (10 by default).")
        ->type_name("N")
        ->check(CLI::Range(0, 1000));
    tail->add_flag("-f,--follow", options.follow,
                   "Then print each new line, across the workers' restarts, until Ctrl-C.");
    auto* wait = app.add_subcommand(
        "wait",
        "Wait until the channels run (exit 0), or until the timeout (exit 3, or 1 when no "
        "manager answered at all).");
    wait->add_option("CHANNELS", options.channels,
                     "The channels (all by default); several "
                     "lists are one.");
    auto* metrics = app.add_subcommand(
        "metrics",
        "The manager's figures in Prometheus' text format, on standard output or in "
        "a file for node_exporter's textfile collector.");
    auto* file = metrics
                     ->add_option("--metrics-file", options.metricsFile,
                                  "Write them to PATH in one step (beside it, then renamed).")
                     ->type_name("PATH");
    metrics
        ->add_option("--every", options.every,
                     "With --metrics-file, rewrite PATH every S seconds (0.5 to 86400) until "
                     "SIGTERM, SIGINT or SIGHUP, then remove it.")
        ->type_name("S")
        ->check(FiniteSeconds & CLI::Range(0.5, 86400.0))
        ->needs(file);
    app.add_subcommand("dial-stdio",
                       "Join standard input and output to this host's manager's socket, for a "
                       "corvanectl elsewhere that runs it through ssh (--host).");
}

// Reads the command line: nothing when a verb is to run, else the exit status (help, the
// version, bad usage).
std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return Ok;
    } catch (const CLI::CallForAllHelp&) {
        std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
        return Ok;
    } catch (const CLI::CallForVersion&) {
        std::printf("%s %s\n", Program, CORVANE_VERSION);
        return Ok;
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", Program,
                     error.what(), Program);
        return Usage;
    }
    if (const auto extras = app.remaining(true); app.get_subcommands().empty() || !extras.empty()) {
        std::string why = "a verb is required";
        if (!extras.empty())
            why = (app.get_subcommands().empty() ? "no verb '" : "unexpected '") +
                  Printable(extras.front()) + "'";
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", Program,
                     why.c_str(), Program);
        return Usage;
    }
    return std::nullopt;
}

}  // namespace
}  // namespace ctl

int main(int argc, char** argv) {
    using namespace ctl;
    // Nothing this program opens may land on a closed standard stream and get its output.
    std::error_code closing;
    const unsigned closed = platform::EnsureStandardStreams(closing);
    if (closing) return Failed;
    OutputClosed = (closed & 2u) != 0;
    if (auto error = platform::ResetInheritedSignals())
        std::fprintf(stderr, "%s: cannot reset the signals: %s\n", Program,
                     error.message().c_str());
    Options options;
    CLI::App app(
        "Operates a running Corvane manager (corvaned, or Corvane with its window) "
        "through its control socket. CHANNELS is a list such as 5, 100-149, 0-9,20, "
        "ars, fax, outdated (workers of a replaced program) or all.",
        Program);
    app.set_version_flag("-v,--version", std::string(Program) + " " + CORVANE_VERSION);
    std::list<std::vector<std::string>> hostLists;
    AddPlaceOptions(app, options, hostLists);
    // A verb is required; checked after parsing, so that an unknown one is named.
    app.require_subcommand(0, 1);
    app.allow_extras();
    app.footer(
        "Exit status: 0 done (for status and wait: every listed channel runs), 1 no manager "
        "answers or it refused, 2 bad usage, 3 some listed channel does not run.");

    AddVerbs(app, options);
    for (CLI::App* verb : app.get_subcommands({})) AddPlaceOptions(*verb, options, hostLists);
    if (const auto status = Parse(app, argc, argv)) return *status;
    for (const auto& list : hostLists)
        options.hosts.insert(options.hosts.end(), list.begin(), list.end());
    try {
        return Dispatch(app.get_subcommands().front()->get_name(), options, argc, argv);
    } catch (const Failure& failure) {
        if (!failure.Message.empty())
            std::fprintf(stderr, "%s: %s\n", Program, failure.Message.c_str());
        return failure.Status;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", Program, Printable(failure.what()).c_str());
        return Failed;
    }
}
