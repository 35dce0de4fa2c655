// The manager window on the offscreen platform, with real workers on a board of its own.
#include <signal.h>

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <stdexcept>

#include "board/Unitsharedmem.h"
#include "control/ControlServer.h"
#include "platform/local_socket.h"
#include "support/TestSupport.h"
#include "window/AFormMain.h"
#include "window/ChannelView.h"
#include "window/ConsoleWindow.h"

using namespace testing_support;

namespace {

const std::string Worker = std::filesystem::canonical(LINTACK_PATH).string();
// Its own board, for everything it starts: other programs' workers run beside.
const std::string Board = ProgramBoard();
const std::string TestChild = std::filesystem::canonical(TEST_CHILD_PATH).string();
const std::string Corvane = std::filesystem::canonical(CORVANE_PATH).string();
const std::string Corvanectl = std::filesystem::canonical(CORVANECTL_PATH).string();

QStringList MemoLines(const TForm1& form) {
    const QString text = form.Memo1->toPlainText();
    return text.isEmpty() ? QStringList() : text.split('\n');
}

QStringList Numbered(const QString& suffix) {
    QStringList lines;
    for (int i = 0; i < ChannelCount; ++i) lines << QString::number(i) + suffix;
    return lines;
}

struct SeenMessageBox {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    bool seen = false;
};

// Watches for the next message box, notes what it shows, and presses its OK.
void AnswerNextMessageBox(SeenMessageBox& seen) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, &seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        seen = {box->windowTitle(), box->text(), box->icon(), box->standardButtons(), true};
        timer->deleteLater();
        box->button(QMessageBox::Ok)->click();
    });
    timer->start(10);
}

// Starts `program` with SIGINT and SIGHUP at their defaults, whatever the tests' own starter
// left: a program keeps an inherited ignore of them (a script's background job ignores SIGINT).
Child StartWithStopSignalsAtDefault(const std::string& program,
                                    const std::vector<std::string>& args) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    struct sigaction interrupt {};
    struct sigaction hangUp {};
    ::sigaction(SIGINT, &byDefault, &interrupt);
    ::sigaction(SIGHUP, &byDefault, &hangUp);
    Child child = Child::Start(program, args);
    ::sigaction(SIGINT, &interrupt, nullptr);
    ::sigaction(SIGHUP, &hangUp, nullptr);
    return child;
}

bool QtWaitUntil(const std::function<bool()>& condition, int boundMs = 30000) {
    return QTest::qWaitFor(condition, boundMs);
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void init() { RemoveSegment(Board); }
    void cleanup() {
        for (int pid : FindProcesses(Worker, Board)) SendSignal(pid, SIGKILL);
        RemoveSegment(Board);
    }

    void layout_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QRect>("geometry");
        QTest::newRow("Button1") << "Button1"
                                 << "Create Process(Hide Console)" << QRect(8, 8, 185, 25);
        QTest::newRow("Button2") << "Button2"
                                 << "Create Process(Show Console)" << QRect(8, 40, 185, 25);
        QTest::newRow("Button3") << "Button3"
                                 << "Kill Process" << QRect(232, 8, 75, 25);
        QTest::newRow("Button4") << "Button4"
                                 << "View State" << QRect(320, 8, 75, 25);
        QTest::newRow("Memo1") << "Memo1"
                               << "" << QRect(16, 96, 601, 313);
        QTest::newRow("Button5") << "Button5"
                                 << "Channels..." << QRect(408, 8, 75, 25);
    }
    void layout() {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QRect, geometry);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto* widget = form.findChild<QWidget*>(name);
        QVERIFY(widget != nullptr);
        if (auto* button = qobject_cast<QPushButton*>(widget)) QCOMPARE(button->text(), caption);
        QCOMPARE(widget->geometry(), geometry);
        // Controls keep their places when the window is resized.
        form.resize(900, 700);
        QCOMPARE(widget->geometry(), geometry);
    }

    void windowAndMemo() {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.windowTitle(), QString("Form1"));
        QTRY_COMPARE(form.frameGeometry().size(), QSize(655, 460));
        QCOMPARE(form.frameGeometry().topLeft(), QPoint(678, 133));
        QVERIFY(form.Memo1->toPlainText().isEmpty());
        QVERIFY(!form.Memo1->isReadOnly());
        QCOMPARE(form.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(form.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(form.font().families().value(0), QString("MS Sans Serif"));
        QCOMPARE(form.font().pointSize(), 8);
    }

    void tabOrder() {
        TForm1 form;
        const QList<QWidget*> expected{form.Button1, form.Button2, form.Button3,
                                       form.Button4, form.Memo1,   form.Button5};
        QList<QWidget*> chain;
        QWidget* widget = form.Button1;
        do {
            if (expected.contains(widget)) chain << widget;
            widget = widget->nextInFocusChain();
        } while (widget != form.Button1 && chain.size() < 10);
        QCOMPARE(chain, expected);
    }

    // The window's own event loop answers the control socket: a verb asked from outside acts
    // on the window's pool and shows in its memo, while the window goes on.
    void servesTheControlSocket() {
        const ScopedTempFolder folder;
        const std::string socket = folder / "control";
        TForm1 form;
        ControlServer control(form.Pool(), form.History(), {"Corvane", "test"});
        QVERIFY(control.Listen({socket, {}}).Ok);
        form.Drive(control);
        form.show();
        Child asker =
            Child::Start(TestChild, {"ask", socket, R"({"jsonrpc":"2.0","id":1,"method":"list"})"});
        std::optional<std::string> reply;
        QVERIFY(QtWaitUntil(
            [&] { return (reply = asker.ReadLine(std::chrono::milliseconds(50))).has_value(); }));
        QVERIFY2(reply->find(R"("result":{"lines":["0:","1:",)") != std::string::npos,
                 reply->c_str());
        QCOMPARE(MemoLines(form), Numbered(":"));

        // Only corvaned runs its program anew: the window refuses, and goes on answering.
        Child reexec = Child::Start(
            TestChild, {"ask", socket, R"({"jsonrpc":"2.0","id":2,"method":"reexec"})"});
        QVERIFY(QtWaitUntil(
            [&] { return (reply = reexec.ReadLine(std::chrono::milliseconds(50))).has_value(); }));
        QVERIFY2(reply->find(R"("code":-32001)") != std::string::npos, reply->c_str());
        QVERIFY2(reply->find("cannot run its program anew") != std::string::npos, reply->c_str());
        Child version = Child::Start(
            TestChild, {"ask", socket, R"({"jsonrpc":"2.0","id":3,"method":"version"})"});
        QVERIFY(QtWaitUntil(
            [&] { return (reply = version.ReadLine(std::chrono::milliseconds(50))).has_value(); }));
        QVERIFY2(reply->find(R"("result":{)") != std::string::npos, reply->c_str());
    }

    void viewStateBeforeAnyStart() {
        TForm1 form;
        form.Button4->click();
        QCOMPARE(MemoLines(form), Numbered(":"));
    }

    void buttonsDriveThePool() {
        TForm1 form;
        form.show();
        form.Button1->click();
        QCOMPARE(MemoLines(form), Numbered(" process created!"));
        QCOMPARE(FindProcesses(Worker, Board).size(), std::size_t{200});

        SharedMem board(Board, BoardSlots);
        QVERIFY(QtWaitUntil([&] {
            for (int i = 0; i < ChannelCount; ++i)
                if (board.ReadSlot(i).empty()) return false;
            return true;
        }));
        form.Button4->click();
        const QStringList listed = MemoLines(form);
        QCOMPARE(listed.size(), 200);
        QVERIFY(listed[5].startsWith("5:[CH 005]ARS Wait...."));
        QVERIFY(listed[150].startsWith("150:[CH 150]FAX Wait...."));

        // The terminate goes out at once with its lines; the event loop goes on while the
        // workers end, and the board is emptied once they have.
        form.Button3->click();
        QCOMPARE(MemoLines(form), listed + Numbered(" process killed!"));
        QVERIFY(QtWaitUntil([&] { return FindProcesses(Worker, Board).empty(); }));
        QVERIFY(QtWaitUntil([&] { return !form.Pool().KillPending(); }));
        for (int i = 0; i < ChannelCount; ++i) QCOMPARE(board.ReadSlot(i), std::string());
    }

    void closingEndsAllWorkers() {
        SharedMem board(Board, BoardSlots);
        TForm1 form;
        form.show();
        form.Button1->click();
        QVERIFY(QtWaitUntil([&] { return !board.ReadSlot(199).empty(); }));
        // The window goes once its workers have ended, its loop running meanwhile.
        form.close();
        QVERIFY(QtWaitUntil([&] { return !form.isVisible(); }));
        QCOMPARE(MemoLines(form).mid(200), Numbered(" process killed!"));
        QVERIFY(FindProcesses(Worker, Board).empty());
        for (int i = 0; i < ChannelCount; ++i) QCOMPARE(board.ReadSlot(i), std::string());
    }

    // A desktop's logout, a kill or Ctrl-C closes the real program as closing its window does:
    // every worker is asked to end, the board is emptied, the control socket goes, and it exits
    // with 0.
    void stopSignalClosesTheWindow_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }
    void stopSignalClosesTheWindow() {
        QFETCH(int, signal);
        // Held by the test too, so that the board outlives the program and can be looked at.
        SharedMem board(Board, BoardSlots);
        const ScopedTempFolder folder;
        const std::string socket = folder / "control";
        Child program = StartWithStopSignalsAtDefault(Corvane, {"--control", socket});
        QVERIFY(program.Process());
        QVERIFY(WaitUntil(
            [&] {
                std::error_code error;
                platform::ConnectLocal(socket, std::chrono::steady_clock::now(), -1, error);
                return !error;
            },
            60s));
        Child starter = Child::Start(Corvanectl, {"--control", socket, "start-all"});
        const std::string said = starter.ReadAll(60s);
        QCOMPARE(starter.Wait(60s), 0);
        QVERIFY2(said.find("199 process created!") != std::string::npos, said.c_str());
        QCOMPARE(FindProcesses(Worker, Board).size(), std::size_t{200});
        QVERIFY(WaitUntil(
            [&] {
                for (int i = 0; i < ChannelCount; ++i)
                    if (board.ReadSlot(i).empty()) return false;
                return true;
            },
            60s));

        QVERIFY(!program.Process().Signal(signal));
        QCOMPARE(program.Wait(60s), 0);
        QVERIFY(FindProcesses(Worker, Board).empty());
        QVERIFY(!std::filesystem::exists(std::filesystem::symlink_status(socket)));
        for (int i = 0; i < ChannelCount; ++i) QCOMPARE(board.ReadSlot(i), std::string());
    }

    void channelsButtonOpensOneView() {
        TForm1 form;
        form.show();
        QVERIFY(form.ChannelsWindow() == nullptr);
        form.Button5->click();
        QVERIFY(form.ChannelsWindow() != nullptr);
        QCOMPARE(form.ChannelsWindow()->windowTitle(), QString("Channels"));
        QVERIFY(form.ChannelsWindow()->isVisible());
        auto* first = form.ChannelsWindow();
        form.Button5->click();
        QCOMPARE(form.ChannelsWindow(), first);
    }

    // The window's event loop sees an ended worker at once and restarts it; "Kill Process"
    // and closing the window drop every restart still pending.
    void restartsFromTheEventLoopAndNoneAfterKillOrClose() {
        for (const bool closeIt : {false, true}) {
            TForm1 form;
            form.show();
            form.Act(command::SetRestart{true});
            form.Button1->click();
            const int first = form.Pool().Channel(7).Pid;
            SendSignal(first, SIGKILL);
            QVERIFY(QtWaitUntil([&] {
                return form.Pool().Channel(7).State == ChannelState::Running &&
                       form.Pool().Channel(7).Pid != first;
            }));
            const QStringList memo = MemoLines(form);
            QVERIFY(std::any_of(memo.begin(), memo.end(), [](const QString& line) {
                return line.startsWith("7 process restarted (ended by signal KILL");
            }));
            SendSignal(form.Pool().Channel(8).Pid, SIGKILL);
            QVERIFY(QtWaitUntil(
                [&] { return form.Pool().Channel(8).State == ChannelState::Restarting; }));
            if (closeIt) {
                form.close();
                QVERIFY(QtWaitUntil([&] { return !form.isVisible(); }));
                QVERIFY(FindProcesses(Worker, Board).empty());
            } else {
                form.Button3->click();
                QCOMPARE(form.Pool().Channel(8).State, ChannelState::Ended);
                QVERIFY(QtWaitUntil([&] { return !form.Pool().KillPending(); }));
                QVERIFY(FindProcesses(Worker, Board).empty());
                QVERIFY(!form.Pool().WorkDue());
            }
        }
        QVERIFY(FindProcesses(Worker, Board).empty());
    }

    // Nothing the operator does waits for a worker on the window's thread: with a worker stopped
    // (so that it cannot end by its SIGTERM, and is killed only by the loop's timer after its
    // grace), "Kill Process", "Create Process" pressed while the kill is under way, and closing
    // the window each return at once, the stopped worker still there; the loop then does the
    // rest.
    void nothingWaitsForAStoppedWorker() {
        TForm1 form;
        form.show();
        form.Button1->click();
        const int stopped = form.Pool().Channel(7).Pid;
        const int other = form.Pool().Channel(8).Pid;
        QVERIFY(SendSignal(stopped, SIGSTOP));
        QVERIFY(QtWaitUntil([&] { return IsStopped(stopped); }));

        form.Button3->click();
        QVERIFY(Exists(stopped));
        QCOMPARE(form.Pool().Bank(), BankState::Stopping);
        form.Button1->click();
        QVERIFY(Exists(stopped));
        QCOMPARE(form.Pool().Bank(), BankState::StoppingToStart);
        // The start runs once the kill is done: a new bank, its log begun anew, its workers
        // started over the next turns of the loop, in order.
        QVERIFY(QtWaitUntil([&] { return form.Pool().Bank() == BankState::Running; }));
        // Killed after the graces; on a loaded machine it may still be going, watched apart by
        // the loop until it has.
        QVERIFY(QtWaitUntil([&] { return !Exists(stopped); }));
        QVERIFY(QtWaitUntil([&] { return MemoLines(form).size() >= ChannelCount; }));
        QCOMPARE(MemoLines(form), Numbered(" process created!"));
        QVERIFY(form.Pool().Channel(8).Pid != other);

        const int again = form.Pool().Channel(9).Pid;
        QVERIFY(SendSignal(again, SIGSTOP));
        QVERIFY(QtWaitUntil([&] { return IsStopped(again); }));
        QVERIFY(!form.close());
        QVERIFY(form.isVisible());
        QVERIFY(Exists(again));
        QVERIFY(QtWaitUntil([&] { return !form.isVisible(); }));
        QVERIFY(
            QtWaitUntil([&] { return !Exists(again) && FindProcesses(Worker, Board).empty(); }));
    }

    void closingWithNoWorkersEmptiesTheBoard() {
        SharedMem board(Board, BoardSlots);
        for (int i = 0; i < ChannelCount; ++i) board.WriteSlot(i, "left behind");
        TForm1 form;
        form.show();
        QVERIFY(form.close());
        QVERIFY(MemoLines(form).isEmpty());
        for (int i = 0; i < ChannelCount; ++i) QCOMPARE(board.ReadSlot(i), std::string());
    }

    void exceptionIsShownAndTheProgramGoesOn() {
        TForm1 form;
        form.show();
        SeenMessageBox box;
        AnswerNextMessageBox(box);
        form.RunHandler([] { throw std::runtime_error("the board is gone"); });
        QVERIFY(box.seen);
        QCOMPARE(box.text, QString("the board is gone"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.title, QCoreApplication::applicationName());
        form.Button4->click();
        QCOMPARE(MemoLines(form).size(), 200);
    }

    void refusesAPlantedBoard() {
        const std::string path = "/dev/shm/" + std::string(Board);
        QVERIFY(PlantSegment(Board, 0777, 0));
        SeenMessageBox box;
        AnswerNextMessageBox(box);
        TForm1 form;
        form.show();
        QTRY_VERIFY(box.seen);
        QCOMPARE(box.icon, QMessageBox::Critical);
        QVERIFY2(
            box.text.contains("Cannot use the channel board") && box.text.contains("mode 0777"),
            qPrintable(box.text));
        form.Button1->click();
        QCOMPARE(MemoLines(form).size(), 1);
        QVERIFY(MemoLines(form)[0].startsWith("cannot start the workers: "));
        QVERIFY(FindProcesses(Worker, Board).empty());
        QCOMPARE(std::filesystem::file_size(path), std::uintmax_t{0});
    }

    // A shown worker's console shows the channel's ring first, the hidden workers before it
    // included, then its worker's lines as they come.
    void shownConsolesShowTheirWorkers() {
        TForm1 form;
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.Button1->click();
        const int hidden = form.Pool().Channel(5).Pid;
        QVERIFY(QtWaitUntil([&] {
            const OutputLine* last = form.Pool().Output(5).LastWorkerLine();
            return last != nullptr && last->Text.rfind("[CH 005]", 0) == 0;
        }));
        form.Button3->click();
        QVERIFY(QtWaitUntil([&] { return form.Pool().Bank() == BankState::Idle; }));
        form.Button2->click();
        QCOMPARE(MemoLines(form), Numbered(" process created!"));
        auto consoles = form.OpenConsoles();
        QCOMPARE(consoles.size(), 200);
        QVERIFY(consoles[0]->testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(consoles[0]->isWindow() && consoles[0]->isVisible());
        QCOMPARE(QApplication::activeWindow(), &form);
        ConsoleWindow* ch5 = nullptr;
        for (auto* console : consoles)
            if (console->windowTitle() == "Lintack A 5") ch5 = console;
        QVERIFY(ch5 != nullptr);
        const QString before = "--- process " + QString::number(hidden) + " started ---\n";
        const QString own =
            "--- process " + QString::number(form.Pool().Channel(5).Pid) + " started ---\n";
        QTRY_VERIFY_WITH_TIMEOUT(ch5->Text().contains(own + "[CH 005]ARS Wait....0"), 30000);
        QVERIFY2(ch5->Text().startsWith(before + "[CH 005]ARS Wait....0"), qPrintable(ch5->Text()));
        const auto endedAt =
            ch5->Text().indexOf("--- process " + QString::number(hidden) + " ended");
        QVERIFY2(endedAt > 0 && endedAt < ch5->Text().indexOf(own), qPrintable(ch5->Text()));
        QTRY_VERIFY_WITH_TIMEOUT(ch5->Text().contains("[CH 005]ARS Wait....1"), 30000);

        // Closing a console ends its worker; the others go on.
        const int pid = form.Pool().Channel(5).Pid;
        ch5->close();
        QVERIFY(QtWaitUntil([&] { return !Exists(pid); }));
        QCOMPARE(FindProcesses(Worker, Board).size(), std::size_t{199});

        // Terminating the workers closes their consoles.
        form.Button3->click();
        QTRY_COMPARE_WITH_TIMEOUT(form.OpenConsoles().size(), 0, 30000);
    }

    // A hidden worker's output is kept: "Show console" opens a console that shows it, marks
    // and all, and closing that console leaves the worker running.
    void consolesOnDemandShowHiddenWorkers() {
        TForm1 form;
        form.show();
        form.Button1->click();
        QCOMPARE(MemoLines(form), Numbered(" process created!"));
        QVERIFY(form.OpenConsoles().isEmpty());
        const int pid = form.Pool().Channel(12).Pid;
        form.Button5->click();
        QVERIFY(form.ChannelsWindow() && form.ChannelsWindow()->ShowConsole);
        form.ChannelsWindow()->ShowConsole(12);
        const auto consoles = form.OpenConsoles();
        QCOMPARE(consoles.size(), 1);
        ConsoleWindow* console = consoles.front();
        QCOMPARE(console->Type(), ConsoleWindow::Kind::OnDemand);
        QVERIFY(console->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(console->Text().contains("[CH 012]ARS Wait....1"), 30000);
        QVERIFY(console->Text().startsWith("--- process " + QString::number(pid) + " started ---"));
        console->close();
        QTRY_COMPARE_WITH_TIMEOUT(form.OpenConsoles().size(), 0, 30000);
        QVERIFY(Exists(pid));
        QCOMPARE(form.Pool().Channel(12).Pid, pid);
        QCOMPARE(form.Pool().Channel(12).State, ChannelState::Running);
        form.Button3->click();
        QVERIFY(QtWaitUntil([&] { return FindProcesses(Worker, Board).empty(); }));
    }
};

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
