// Corvane: the channel manager's entry.
#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "platform/descriptors.h"
#include "platform/events.h"
#include "service/Headless.h"
#include "window/AFormMain.h"

namespace {

// Without a display the toolkit would abort with its own message; say it plainly instead.
void ReportFatal(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        return;
    }
    std::fprintf(stderr,
                 "Corvane: cannot open the window: %s\n"
                 "Corvane: run it on a desktop, or without one under xvfb-run "
                 "(xvfb-run ./Corvane), with QT_QPA_PLATFORM=offscreen, or as Corvane "
                 "--no-window\n",
                 qPrintable(message.section('\n', 0, 0)));
    std::_Exit(1);
}

bool DisplayAvailable() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

struct Options {
    bool noWindow = false;
    bool restart = false;
};

// Reads the command line before any display is needed: --help, --version and --no-window
// work without one. Returns an exit code when the program is to end at once.
std::optional<int> ReadOptions(int argc, char** argv, Options& options) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Starts, watches and stops the 200 workers of a channel bank.");
    const QCommandLineOption help({"h", "help"}, "Show this help and exit.");
    const QCommandLineOption version({"v", "version"}, "Show the version and exit.");
    const QCommandLineOption noWindow(
        "no-window",
        "Run without a window: start all 200 workers with their output thrown away, write the "
        "log to standard output, and on SIGTERM, SIGINT or SIGHUP end every worker and exit.");
    const QCommandLineOption restart(
        "restart",
        "Restart workers that end by themselves, with a back-off of 1 s doubling to "
        "60 s; give a channel up after 5 ends in 60 s.");
    parser.addOptions({help, version, noWindow, restart});
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "Corvane: %s\nTry 'Corvane --help' for more information.\n",
                     qPrintable(parser.errorText()));
        return 2;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr,
                     "Corvane: unexpected argument '%s'\nTry 'Corvane --help' for more "
                     "information.\n",
                     qPrintable(parser.positionalArguments().first()));
        return 2;
    }
    if (parser.isSet(help)) {
        std::printf("Usage: %s [options]\n%s", "Corvane",
                    qPrintable(parser.helpText().section('\n', 1)));
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("Corvane %s\n", CORVANE_VERSION);
        return 0;
    }
    options.noWindow = parser.isSet(noWindow);
    options.restart = parser.isSet(restart);
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard descriptor would be handed to the board.
    platform::EnsureStandardStreams();
    // Whatever signal state the starter left (SIGCHLD ignored, signals held), the manager needs
    // its own: to see its workers end, and to be asked to end.
    if (auto error = platform::ResetInheritedSignals())
        std::fprintf(stderr, "Corvane: cannot reset its signal handling: %s\n",
                     error.message().c_str());
    // 200 workers with consoles need more descriptors than a default soft limit may allow.
    platform::RaiseDescriptorLimit();

    Options options;
    if (auto code = ReadOptions(argc, argv, options)) return *code;
    // The workers live beside the program, wherever it is started from.
    std::error_code error;
    const std::string folder = platform::ProgramFolder(error);
    if (error) {
        std::fprintf(stderr, "Corvane: cannot find its own folder: %s\n", error.message().c_str());
        return 1;
    }
    if (options.noWindow) return RunWithoutWindow(options.restart, folder);

    if (!DisplayAvailable()) {
        std::fprintf(stderr,
                     "Corvane: no display (DISPLAY is not set); run it on a desktop, or without "
                     "one under xvfb-run (xvfb-run ./Corvane), with QT_QPA_PLATFORM=offscreen, "
                     "or as Corvane --no-window\n");
        return 1;
    }
    qInstallMessageHandler(ReportFatal);
    QApplication application(argc, argv);
    qInstallMessageHandler(nullptr);
    try {
        TForm1 Form1;
        Form1.Pool().WorkerFolder = folder;
        Form1.Pool().SetRestart(options.restart);
        Form1.show();
        application.exec();
    } catch (const std::exception& failure) {
        QMessageBox::critical(nullptr, QCoreApplication::applicationName(),
                              QString::fromLocal8Bit(failure.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, QCoreApplication::applicationName(), QString());
    }
    return 0;
}
