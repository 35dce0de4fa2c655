// corvanectl: operates a running manager through its control socket: the state of every
// channel, the window's commands, the restart policy and the watchdog, the log, a wait for
// deploy scripts and the manager's figures for Prometheus. Here its command line; the verbs are
// in CtlVerbs, the way to the manager in ManagerConnection, what it prints in CtlPrinting.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <string>

#include "board/ChannelPlan.h"
#include "board/Printable.h"
#include "board/Unitsharedmem.h"
#include "cli/CtlPrinting.h"
#include "cli/CtlVerbs.h"
#include "platform/descriptors.h"
#include "platform/signals.h"

namespace {

using namespace ctl;

// A number of seconds: a Range alone lets "nan" through, since it compares false either way.
const CLI::Validator FiniteSeconds(
    [](const std::string& text) {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value))
            return std::string("not a number of seconds: ") + text;
        return std::string();
    },
    "", "finite");

}  // namespace

int main(int argc, char** argv) {
    // Nothing this program opens may land on a closed standard stream and get its output.
    unsigned closed = 0;
    if (auto error = platform::EnsureStandardStreams(closed)) return Failed;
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
    // Where the manager is, before the verb or after it (`status 5 --control P`).
    auto placeOptions = [&options](CLI::App* on) {
        on->add_option("--control", options.control,
                       "The manager's socket (also CORVANE_CONTROL); by default "
                       "$XDG_RUNTIME_DIR/corvane/control, else /tmp/corvane-UID/control, then "
                       "the service's /run/corvane/control.")
            ->type_name("PATH");
        on->add_option("--board", options.board,
                       "Operate the bank on the board NAME (also CORVANE_BOARD): its manager's "
                       "socket is control-NAME beside the default one's.")
            ->type_name("NAME");
    };
    placeOptions(&app);
    // A verb is required; checked after parsing, so that an unknown one is named.
    app.require_subcommand(0, 1);
    app.allow_extras();
    app.footer(
        "Exit status: 0 done (for status and wait: every listed channel runs), 1 no manager "
        "answers or it refused, 2 bad usage, 3 some listed channel does not run.");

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
    wait->add_option("--timeout", options.timeout, "Give up after S seconds (default: never).")
        ->type_name("S")
        ->check(FiniteSeconds & CLI::Range(0.0, 1e9));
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

    for (CLI::App* verb : app.get_subcommands({})) placeOptions(verb);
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
    try {
        const auto dialer = LocalDialer(options.control, BoardNameInUse(options.board));
        return RunVerb(app.get_subcommands().front()->get_name(), options, *dialer);
    } catch (const Failure& failure) {
        if (!failure.Message.empty())
            std::fprintf(stderr, "%s: %s\n", Program, failure.Message.c_str());
        return failure.Status;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", Program, Printable(failure.what()).c_str());
        return Failed;
    }
}
