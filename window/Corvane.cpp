// Corvane: the channel manager's entry.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "window/AFormMain.h"
#include "platform/descriptors.h"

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
                 "(xvfb-run ./Corvane) or with QT_QPA_PLATFORM=offscreen\n",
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

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard descriptor would be handed to the board.
    platform::EnsureStandardStreams();
    // 200 workers with consoles need more descriptors than a default soft limit may allow.
    platform::RaiseDescriptorLimit();
    if (!DisplayAvailable()) {
        std::fprintf(stderr,
                     "Corvane: no display (DISPLAY is not set); run it on a desktop, or without "
                     "one under xvfb-run (xvfb-run ./Corvane) or with QT_QPA_PLATFORM=offscreen\n");
        return 1;
    }
    qInstallMessageHandler(ReportFatal);
    QApplication application(argc, argv);
    qInstallMessageHandler(nullptr);
    try {
        TForm1 Form1;
        Form1.show();
        application.exec();
    } catch (const std::exception& error) {
        QMessageBox::critical(nullptr, QCoreApplication::applicationName(),
                              QString::fromLocal8Bit(error.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, QCoreApplication::applicationName(), QString());
    }
    return 0;
}
