// The window, measured from inside its own process. Usage: window_probe MODE [--board NAME]; the
// board is the bench's own (NAME, else CORVANE_BOARD), so that no other bank is touched.
//
// Starts like Corvane and ends as soon as its window is shown ("corvane"); the same for a bare
// Qt Widgets window ("minimal"), and for one with a captioned button and a memo ("text", the
// least that loads fonts and a style). For timing a whole start of the manager.
//
// With "channels" or "idle", starts all 200 workers, opens the Channels window (or not), and
// prints the share of one core the manager used over five seconds.
//
// The stall modes start all 200 workers, let them settle, then print the longest the event loop
// stood still (a timer's longest gap between its ticks every 2 ms) over the next two seconds:
//   stall-kill        "Kill Process" with one worker stopped (SIGSTOP), so that the kill waits
//                     for its grace before it kills that one
//   stall-create      "Kill Process", then "Create Process" while the kill is under way: the
//                     start runs once the kill is done
//   stall-close       the window closed with its 200 workers: it goes once they have ended
//   stall-restart     restart on, after a good run (1 s here): all 200 workers killed at once
//                     (SIGKILL, from a thread of the probe's own) and started again
//   stall-idle        nothing done: the reference
// Every mode ends the workers it started as the window does ("Kill Process", its loop run until
// the bank is idle) before it exits.
#include <signal.h>

#include <QApplication>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ManagerStart.h"
#include "window/AFormMain.h"
#include "window/ChannelView.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The mode the probe runs in, for its messages.
std::string Mode;

// The bank's state in words, for the probe's messages.
const char* BankWords(BankState state) {
    switch (state) {
        case BankState::Idle:
            return "idle";
        case BankState::Running:
            return "running";
        case BankState::Stopping:
            return "stopping";
        case BankState::StoppingToStart:
            return "stopping, a start waiting";
    }
    return "";
}

// The processor time the calling thread has used, in milliseconds.
double ThreadCpuMs() {
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
}

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Runs the event loop for `span`, with nothing of the probe's own in it.
void RunFor(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds, looking every 10 ms, or `bound` has passed.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    if (done()) return true;
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    look.start(10);
    QTimer::singleShot(bound, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// Ends the window's workers as it does itself: "Kill Process", then its loop until the bank is
// idle. A start-all that waited for a kill is killed in its turn.
void EndBank(TForm1& form) {
    RunUntil(
        [&] {
            if (form.Pool().Bank() == BankState::Running) form.Act(command::KillAll{});
            return form.Pool().Bank() == BankState::Idle;
        },
        30s);
}

// True once `pid` is stopped (state T in /proc).
bool IsStopped(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

// The window with its 200 workers, settled for 1.5 s (past the good run the options give);
// then `prepare`, then `act` with a 2 ms timer ticking from just before it, for two seconds.
// Prints the timer's longest gap in milliseconds.
int MeasureStall(QApplication& application, const ManagerOptions& options,
                 const std::function<void(TForm1&)>& prepare,
                 const std::function<void(TForm1&)>& act) {
    // Closing the window is one of the acts: the probe goes on without it.
    application.setQuitOnLastWindowClosed(false);
    TForm1 form(nullptr, {}, options);
    form.show();
    form.Button1->click();
    RunFor(1500ms);
    prepare(form);

    auto* ticks = new QTimer(&form);
    ticks->setTimerType(Qt::PreciseTimer);
    auto last = Clock::now();
    double lastBusy = ThreadCpuMs();
    auto longest = Clock::duration::zero();
    const auto acted = Clock::now();
    auto since = [&acted](Clock::time_point at) {
        return std::chrono::duration<double, std::milli>(at - acted).count();
    };
    QObject::connect(ticks, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        const double busy = ThreadCpuMs();
        longest = std::max(longest, now - last);
        // Each long gap in the probe's messages, with how much of it the window's thread ran
        // (the rest it waited: for a processor, or for a worker it started to reach its exec)
        // and the bank's state after it: where a stall came from.
        if (now - last >= 20ms)
            std::fprintf(stderr,
                         "window_probe %s: the loop stood still from %.1f ms to %.1f ms, running "
                         "%.1f ms of it; the bank then %s\n",
                         Mode.c_str(), since(last), since(now), busy - lastBusy,
                         BankWords(form.Pool().Bank()));
        last = now;
        lastBusy = busy;
    });
    const Connection killDone = form.Pool().Events.KillFinished.Connect([&] {
        std::fprintf(stderr, "window_probe %s: kill finished at %.1f ms\n", Mode.c_str(),
                     since(Clock::now()));
    });
    ticks->start(2);
    last = Clock::now();
    act(form);
    RunFor(2000ms);
    ticks->stop();
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(longest).count());
    std::fflush(stdout);
    EndBank(form);
    return 0;
}

int Stall(QApplication& application, ManagerOptions options, const std::string& mode) {
    const auto nothing = [](TForm1&) {};
    if (mode == "stall-kill") {
        auto stopped = std::make_shared<int>(0);
        return MeasureStall(
            application, options,
            [stopped](TForm1& form) {
                *stopped = form.Pool().Channel(42).Pid;
                if (*stopped > 0 && ::kill(*stopped, SIGSTOP) == 0)
                    RunUntil([stopped] { return IsStopped(*stopped); }, 5s);
            },
            [](TForm1& form) { form.Button3->click(); });
    }
    if (mode == "stall-create")
        return MeasureStall(application, options, nothing, [](TForm1& form) {
            form.Button3->click();
            form.Button1->click();
        });
    if (mode == "stall-close")
        return MeasureStall(application, options, nothing, [](TForm1& form) { form.close(); });
    if (mode == "stall-restart") {
        options.Restart = true;
        options.Policy.GoodRun = std::chrono::milliseconds(1000);
        std::thread killer;
        const int status = MeasureStall(application, options, nothing, [&killer](TForm1& form) {
            std::vector<int> pids;
            for (std::int32_t i = 0; i < ChannelCount; ++i)
                pids.push_back(form.Pool().Channel(i).Pid);
            killer = std::thread([pids] {
                for (const int pid : pids)
                    if (pid > 0) ::kill(pid, SIGKILL);
            });
        });
        if (killer.joinable()) killer.join();
        return status;
    }
    return MeasureStall(application, options, nothing, nothing);
}

int MeasureCpu(QApplication& application, const ManagerOptions& options, bool withView) {
    TForm1 form(nullptr, {}, options);
    form.show();
    form.Button1->click();
    if (withView) form.Button5->click();
    RunFor(1000ms);
    const double cpuStart = CpuSeconds();
    const auto wallStart = Clock::now();
    RunFor(5000ms);
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    std::printf("%.3f\n", 100.0 * (CpuSeconds() - cpuStart) / wall);
    std::fflush(stdout);
    EndBank(form);
    (void)application;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = "corvane";
    ManagerOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--board") == 0 && i + 1 < argc) {
            options.Board = argv[++i];
        } else if (argv[i][0] != '-') {
            mode = argv[i];
        }
    }
    // A probe that starts workers starts as Corvane does: its descriptors, its signals and its
    // limit on open files. The start-up timings leave it out, as the references have nothing
    // of it.
    const bool workers = mode == "channels" || mode == "idle" || mode.rfind("stall-", 0) == 0;
    if (workers)
        for (const auto& warning : PrepareManager().Warnings)
            std::fprintf(stderr, "window_probe: %s\n", warning.c_str());
    QApplication application(argc, argv);
    if (mode == "channels" || mode == "idle")
        return MeasureCpu(application, options, mode == "channels");
    Mode = mode;
    if (mode.rfind("stall-", 0) == 0) return Stall(application, options, mode);
    QWidget* window;
    if (mode == "minimal") {
        window = new QWidget;
    } else if (mode == "text") {
        window = new QWidget;
        new QPushButton(QStringLiteral("Create Process(Hide Console)"), window);
        new QPlainTextEdit(window);
    } else {
        window = new TForm1(nullptr, {}, options);
    }
    window->show();
    QTimer::singleShot(0, &application, &QApplication::quit);
    application.exec();
    delete window;
    return 0;
}
