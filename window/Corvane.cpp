// Corvane: the channel manager's entry.
#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <QPointer>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "control/ControlServer.h"
#include "core/ManagerOptions.h"
#include "core/ManagerStart.h"
#include "core/StopRequests.h"
#include "window/AFormMain.h"

namespace {

// What Qt said while it opened the display; told only should it fail, in one line with why.
QStringList& HeldMessages() {
    static QStringList held;
    return held;
}

// Without a display the toolkit would abort with its own message; say it plainly instead.
void ReportFatal(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) {
        HeldMessages() << message.section('\n', 0, 0);
        return;
    }
    // Qt's first word names the cause (the display that does not answer, say); its last
    // only that it gave up.
    const QString why =
        HeldMessages().isEmpty() ? message.section('\n', 0, 0) : HeldMessages().first();
    std::fprintf(stderr,
                 "Corvane: cannot open the window (%s); run it on a desktop, or without one "
                 "under xvfb-run (xvfb-run ./Corvane), with QT_QPA_PLATFORM=offscreen, or as "
                 "Corvane --no-window\n",
                 qPrintable(why));
    std::_Exit(1);
}

// Qt's own options, which every Qt program takes (qt6options(7)): read past here, and left in
// the command line for Qt.
const char* const QtOptionsWithValue[] = {
    "platform",    "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",       "display", "geometry",
    "style",       "stylesheet",         "qmljsdebugger"};
const char* const QtFlags[] = {"reverse", "widgetcount"};

bool DisplayAvailable(bool platformGiven) {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return platformGiven || set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// The option the user typed that the parser calls `name`, dashes and all.
QString AsTyped(const QStringList& arguments, const QString& name) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == "--") break;
        if (!argument.startsWith('-')) continue;
        const QString typed = argument.section('=', 0, 0);
        QString bare = typed.mid(1);
        if (bare.startsWith('-')) bare = bare.mid(1);
        if (bare == name) return typed;
    }
    return "--" + name;
}

struct Options {
    bool noWindow = false;
    bool displayGiven = false;  // by Qt's -platform or -display
    ManagerOptions manager;
};

// Reads the command line before any display is needed: --help, --version and --no-window
// work without one. Returns an exit code when the program is to end at once.
std::optional<int> ReadOptions(int argc, char** argv, Options& options) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    // Qt's options are single words after one dash, as -platform; so are ours then.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        "Starts, watches and stops the 200 workers of a channel bank.\n"
        "Qt's own options (-platform, -style, -geometry, -reverse, ...) are passed to Qt.");
    const QCommandLineOption help({"h", "help"}, "Show this help and exit.");
    const QCommandLineOption version({"v", "version"}, "Show the version and exit.");
    const QCommandLineOption noWindow(
        "no-window",
        "Run without a window: start all 200 workers with their output kept for corvanectl "
        "tail, write the log to standard output, and on SIGTERM, SIGINT or SIGHUP end every "
        "worker and exit.");
    parser.addOptions({help, version, noWindow});
    for (const ManagerOption& option : ManagerOptionTable())
        parser.addOption(option.ValueName == nullptr
                             ? QCommandLineOption(option.Name, QString::fromStdString(option.Help))
                             : QCommandLineOption(option.Name, QString::fromStdString(option.Help),
                                                  option.ValueName));
    for (const char* name : QtOptionsWithValue) {
        QCommandLineOption qt(name, "", "VALUE");
        qt.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qt);
    }
    for (const char* name : QtFlags) {
        QCommandLineOption qt(name, "");
        qt.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qt);
    }
    auto usage = [](const QString& said) {
        std::fprintf(stderr, "Corvane: %s\nTry 'Corvane --help' for more information.\n",
                     qPrintable(said));
        return 2;
    };
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        return usage(unknown.isEmpty()
                         ? parser.errorText()
                         : "unknown option '" + AsTyped(arguments, unknown.first()) + "'");
    }
    if (!parser.positionalArguments().isEmpty())
        return usage("unexpected argument '" + parser.positionalArguments().first() + "'");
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
    options.displayGiven = parser.isSet("platform") || parser.isSet("display");
    for (const ManagerOption& option : ManagerOptionTable()) {
        if (!parser.isSet(option.Name)) continue;
        const std::string value = option.ValueName ? parser.value(option.Name).toStdString() : "";
        if (auto bad = TakeManagerOption(options.manager, option.Name, value))
            return usage(QString::fromStdString(*bad));
    }
    if (auto bad = CheckManagerOptions(options.manager)) return usage(QString::fromStdString(*bad));
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const ManagerStart start = PrepareManager();
    for (const auto& warning : start.Warnings)
        std::fprintf(stderr, "Corvane: %s\n", warning.c_str());

    Options options;
    if (auto code = ReadOptions(argc, argv, options)) return *code;
    if (!start.Error.empty()) {
        std::fprintf(stderr, "Corvane: %s\n", start.Error.c_str());
        return 1;
    }
    // Without a window, the windowless manager beside this program does the work.
    if (options.noWindow) {
        std::fprintf(stderr, "Corvane: %s\n",
                     RunWindowless(start.WorkerFolder, ManagerArguments(options.manager)).c_str());
        return 1;
    }

    if (!DisplayAvailable(options.displayGiven)) {
        std::fprintf(stderr,
                     "Corvane: no display (DISPLAY is not set); run it on a desktop, or without "
                     "one under xvfb-run (xvfb-run ./Corvane), with QT_QPA_PLATFORM=offscreen, "
                     "or as Corvane --no-window\n");
        return 1;
    }
    // A logout, kill or Ctrl-C closes the window as the operator would. Held before Qt starts
    // a thread of its own, which would otherwise die of them.
    QPointer<TForm1> window;
    StopRequests stops([&window](int) {
        if (window) window->close();
    });
    qInstallMessageHandler(ReportFatal);
    QApplication application(argc, argv);
    qInstallMessageHandler(nullptr);
    // It opened after all: what it said on the way may still matter.
    for (const QString& message : HeldMessages()) std::fprintf(stderr, "%s\n", qPrintable(message));
    try {
        const std::string boardName = BoardNameInUse(options.manager.Board);
        TForm1 Form1(nullptr, start.WorkerFolder, options.manager);
        window = &Form1;
        if (!stops.Error().empty()) Form1.History().Append(stops.Error());
        Form1.Drive(stops);
        // The window answers corvanectl too; when it cannot, its log says why.
        ControlServer control(Form1.Pool(), Form1.History(), {"Corvane", CORVANE_VERSION});
        if (auto listening =
                control.Listen(ManagerControlPlace(options.manager.Control, boardName));
            !listening.Ok)
            Form1.History().Append(listening.Message);
        Form1.Drive(control);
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
