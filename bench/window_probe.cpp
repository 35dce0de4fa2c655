// Starts like Corvane and ends as soon as its window is shown; with "minimal", the same for a
// bare Qt Widgets window, and with "text" for one with a captioned button and a memo (the
// least that loads fonts and a style). For timing a whole start of the manager. With "channels"
// or "idle", starts all 200 workers, opens the Channels window (or not), and prints the share
// of one core the manager used over a few seconds. With "kill-stall" or "idle-stall", prints the
// longest the event loop stood still while "Kill Process" ended 200 workers, one of them stopped,
// or over the same time without it.
#include <signal.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "window/AFormMain.h"
#include "window/ChannelView.h"

namespace {

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The manager with its workers, for `seconds` of event loop after a settling second.
// The longest the event loop went without turning, in milliseconds, while "Kill Process" ends
// 200 workers of which one is stopped (with `kill`), or over the same time with nothing to do.
int MeasureStall(QApplication& application, bool kill) {
    TForm1 form;
    form.show();
    form.Button1->click();
    using Clock = std::chrono::steady_clock;
    // Settled: every worker has posted once.
    QTimer::singleShot(1500, [&] {
        if (const int pid = form.Pool().Channel(42).Pid; pid > 0) ::kill(pid, SIGSTOP);
        auto* ticks = new QTimer(&form);
        auto last = std::make_shared<Clock::time_point>(Clock::now());
        auto longest = std::make_shared<Clock::duration>(Clock::duration::zero());
        QObject::connect(ticks, &QTimer::timeout, [last, longest] {
            const auto now = Clock::now();
            *longest = std::max(*longest, now - *last);
            *last = now;
        });
        ticks->start(1);
        if (kill) form.Button3->click();
        // Past the grace after which the stopped worker is killed, and the board emptied.
        QTimer::singleShot(2000, [&application, longest] {
            std::printf("%.3f\n", std::chrono::duration<double, std::milli>(*longest).count());
            std::fflush(stdout);
            application.quit();
        });
    });
    application.exec();
    form.Pool().EndEverything();
    return 0;
}

int MeasureCpu(QApplication& application, bool withView) {
    TForm1 form;
    form.show();
    form.Button1->click();
    if (withView) form.Button5->click();
    using Clock = std::chrono::steady_clock;
    double cpuStart = 0;
    Clock::time_point wallStart;
    QTimer::singleShot(1000, [&] {
        cpuStart = CpuSeconds();
        wallStart = Clock::now();
    });
    QTimer::singleShot(6000, [&] {
        const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
        std::printf("%.3f\n", 100.0 * (CpuSeconds() - cpuStart) / wall);
        std::fflush(stdout);
        application.quit();
    });
    application.exec();
    form.Button3->click();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "corvane";
    QApplication application(argc, argv);
    if (std::strcmp(mode, "channels") == 0 || std::strcmp(mode, "idle") == 0)
        return MeasureCpu(application, std::strcmp(mode, "channels") == 0);
    if (std::strcmp(mode, "kill-stall") == 0 || std::strcmp(mode, "idle-stall") == 0)
        return MeasureStall(application, std::strcmp(mode, "kill-stall") == 0);
    QWidget* window;
    if (std::strcmp(mode, "minimal") == 0) {
        window = new QWidget;
    } else if (std::strcmp(mode, "text") == 0) {
        window = new QWidget;
        new QPushButton(QStringLiteral("Create Process(Hide Console)"), window);
        new QPlainTextEdit(window);
    } else {
        window = new TForm1;
    }
    window->show();
    QTimer::singleShot(0, &application, &QApplication::quit);
    application.exec();
    delete window;
    return 0;
}
