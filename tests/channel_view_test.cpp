// The Channels window on the offscreen platform, over a pool of stand-in workers on a board of
// the test's own, run from Qt's event loop as the manager runs it.
#include <signal.h>

#include <QAction>
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QProgressBar>
#include <QScreen>
#include <QSpinBox>
#include <QTableView>
#include <QToolTip>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "board/Unitsharedmem.h"
#include "support/PoolSupport.h"
#include "support/TestSupport.h"
#include "window/ChannelView.h"
#include "window/ConsoleWindow.h"
#include "window/QtDriver.h"

using namespace testing_support;

namespace {

const std::string TestChild = std::filesystem::canonical(TEST_CHILD_PATH).string();

// The shown row of `channel`, or -1.
int RowOf(const QAbstractItemModel& model, int channel) {
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.index(row, ChannelModel::ChannelColumn).data().toInt() == channel) return row;
    return -1;
}

QString Cell(const QAbstractItemModel& model, int channel, int column) {
    const int row = RowOf(model, channel);
    return row < 0 ? QString("(not shown)") : model.index(row, column).data().toString();
}

QList<int> ShownChannels(const QAbstractItemModel& model) {
    QList<int> channels;
    for (int row = 0; row < model.rowCount(); ++row)
        channels << model.index(row, ChannelModel::ChannelColumn).data().toInt();
    return channels;
}

void Select(ChannelView& view, const QList<int>& channels) {
    auto* selection = view.Table()->selectionModel();
    selection->clearSelection();
    for (int channel : channels) {
        const int row = RowOf(*view.Model(), channel);
        QVERIFY2(row >= 0, qPrintable(QString("channel %1 is not shown").arg(channel)));
        selection->select(view.Model()->index(row, 0),
                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

// A pool with its window, ended with every worker it started whatever the test's outcome.
struct Fixture {
    ScopedBoardName Name;
    MemoryLog Log;
    // Channels whose worker cannot start.
    std::set<std::int32_t> Failing;
    // Channels whose worker is a shell script of the test's, by its path.
    std::map<std::int32_t, std::string> Scripts;
    // What the other workers run: the test child, or a copy of it that a test replaces.
    std::string Program;
    WorkerPool Pool{Log, MakeSetup(), CoreClock::now()};
    QtDriver Driver{[](const std::function<void()>& callback) { callback(); }, nullptr};
    ChannelView View{[this](const Command& command) { Pool.Act(command, CoreClock::now()); }, Pool,
                     [this](std::int32_t channel) { Raised.push_back(channel); }};
    std::vector<std::int32_t> Raised;
    Connection PoolChanged;

    explicit Fixture(std::string program = TestChild) : Program(std::move(program)) {
        Driver.Add(Pool);
        PoolChanged = Pool.Events.Changed.Connect([this] { Driver.Sync(); });
    }
    ~Fixture() { EndPool(Pool); }

    WorkerPool::Setup MakeSetup() {
        WorkerPool::Setup setup;
        setup.BoardName = Name.Get();
        setup.Launch =
            [this, standIn = StandInWorkers(Program, Name.Get())](const LaunchRequest& request) {
                if (const auto script = Scripts.find(request.Channel); script != Scripts.end())
                    return StartWorker("/bin/sh", script->second, request.HideConsole,
                                       request.OutputFd);
                if (!Failing.count(request.Channel)) return standIn(request);
                WorkerStart none;
                none.Error = "./ChildProcess/Lintack does not exist";
                return none;
            };
        return setup;
    }
    int Pid(std::int32_t channel) const { return Pool.Channel(channel).Pid; }
    // "Kill Process", until every worker has ended.
    bool KillAll() {
        Pool.Act(command::KillAll{}, CoreClock::now());
        return QTest::qWaitFor([&] { return !Pool.KillPending(); }, 30000);
    }
};

// Gives `field` the focus, as the operator's click would.
void FocusOn(ChannelView& view, QWidget& field) {
    view.show();
    view.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    field.setFocus();
    QTRY_VERIFY(field.hasFocus());
}

// Types `text` over the number in a spin box, as the operator would.
void TypeInto(ChannelView& view, QSpinBox& field, const QString& text) {
    FocusOn(view, field);
    QTest::keyClick(&field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(&field, text);
}

const QString AllRunning = "ARS: 100 running · FAX: 100 running · all: 200 running";

}  // namespace

class ChannelViewTest : public QObject {
    Q_OBJECT

private slots:
    void rangeFilter_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("shown");  // empty: all 200, as for bad text
        QTest::addColumn<bool>("bad");
        QTest::newRow("empty") << "" << QList<int>{} << false;
        QTest::newRow("one") << "5" << QList<int>{5} << false;
        QTest::newRow("range") << "197-199" << QList<int>{197, 198, 199} << false;
        QTest::newRow("list") << "0-2, 20" << QList<int>{0, 1, 2, 20} << false;
        QTest::newRow("spaces") << " 7 - 8 " << QList<int>{7, 8} << false;
        QTest::newRow("word") << "abc" << QList<int>{} << true;
        QTest::newRow("past the end") << "150-200" << QList<int>{} << true;
        QTest::newRow("negative") << "-3" << QList<int>{} << true;
        QTest::newRow("backwards") << "9-3" << QList<int>{} << true;
        QTest::newRow("three ends") << "1-2-3" << QList<int>{} << true;
        QTest::newRow("empty part") << "4," << QList<int>{} << true;
    }
    void rangeFilter() {
        QFETCH(QString, text);
        QFETCH(QList<int>, shown);
        QFETCH(bool, bad);
        Fixture f;
        f.View.SetRangeFilter("3");  // a bad text must not keep an earlier filter either
        f.View.SetRangeFilter(text);
        QCOMPARE(!f.View.RangeError().isEmpty(), bad);
        if (shown.isEmpty()) {
            QCOMPARE(f.View.Model()->rowCount(), ChannelCount);
        } else {
            QCOMPARE(ShownChannels(*f.View.Model()), shown);
        }
    }

    void showsRunningWorkers() {
        Fixture f;
        f.View.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.View));
        QCOMPARE(f.View.windowTitle(), QString("Channels"));
        f.Pool.Act(command::StartAll{true}, CoreClock::now());
        QTRY_COMPARE_WITH_TIMEOUT(f.View.CountsText(), AllRunning, 30000);

        const auto& model = *f.View.Model();
        QCOMPARE(model.rowCount(), ChannelCount);
        QCOMPARE(ShownChannels(model).first(), 0);
        QCOMPARE(ShownChannels(model).last(), LastChannel);
        for (int channel : {0, 99, 100, 199}) {
            QCOMPARE(Cell(model, channel, ChannelModel::KindColumn),
                     channel <= 99 ? QString("ARS") : QString("FAX"));
            QCOMPARE(Cell(model, channel, ChannelModel::StateColumn), QString("running"));
            QCOMPARE(Cell(model, channel, ChannelModel::PidColumn),
                     QString::number(f.Pid(channel)));
            // Colour goes with the words, never instead of them.
            const int row = RowOf(model, channel);
            QVERIFY(model.index(row, ChannelModel::StateColumn).data(Qt::BackgroundRole).isValid());
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            Cell(model, 42, ChannelModel::TextColumn).startsWith("[CH 042]ARS Wait"), 20000);

        f.View.SetRangeFilter("0-9,20");
        QCOMPARE(model.rowCount(), 11);
        QCOMPARE(ShownChannels(model), (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 20}));
        f.View.SetRangeFilter("");
        auto* filter = static_cast<ChannelFilter*>(f.View.Model());
        filter->SetKind(FaxKind);
        QCOMPARE(model.rowCount(), 100);
        QCOMPARE(ShownChannels(model).first(), 100);
        filter->SetKind(0);
        filter->SetText("[CH 042]");
        QCOMPARE(ShownChannels(model), QList<int>{42});
        filter->SetText("");

        // Numbers sort as numbers: channel 100 after 99 going up, 199 first going down.
        f.View.Table()->sortByColumn(ChannelModel::ChannelColumn, Qt::DescendingOrder);
        QCOMPARE(ShownChannels(model).first(), LastChannel);
        f.View.Table()->sortByColumn(ChannelModel::PidColumn, Qt::AscendingOrder);
        int previous = 0;
        for (int row = 0; row < model.rowCount(); ++row) {
            const int pid = model.index(row, ChannelModel::PidColumn).data().toInt();
            QVERIFY2(pid >= previous, "process ids out of order");
            previous = pid;
        }

        QVERIFY(f.KillAll());
    }

    void actionsOnSelectedRows() {
        Fixture f;
        f.View.show();
        f.Pool.Act(command::StartAll{true}, CoreClock::now());
        QTRY_COMPARE_WITH_TIMEOUT(f.View.CountsText(), AllRunning, 30000);
        const auto& model = *f.View.Model();
        QVERIFY(!f.View.RaiseAction->isEnabled());  // hidden workers have no console
        QSignalSpy resets(f.View.Model(), &QAbstractItemModel::modelReset);

        Select(f.View, {5, 150});
        QVERIFY(f.View.StopAction->isEnabled());
        f.View.StopAction->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(Cell(model, 5, ChannelModel::StateColumn),
                                  QString("ended (code 0)"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(model, 150, ChannelModel::StateColumn),
                                  QString("ended (code 0)"), 20000);
        QCOMPARE(Cell(model, 6, ChannelModel::StateColumn), QString("running"));
        // Refreshes change rows in place: the selection stays, and no reset ever happens.
        QCOMPARE(f.View.SelectedChannels(), (std::vector<std::int32_t>{5, 150}));
        QCOMPARE(resets.count(), 0);
        QVERIFY(Cell(model, 5, ChannelModel::LastEndColumn).startsWith("code 0, "));
        QTRY_COMPARE(f.View.CountsText(),
                     QString("ARS: 99 running, 1 ended · FAX: 99 running, 1 ended · "
                             "all: 198 running, 2 ended"));

        // The state filter finds exactly the two.
        auto* filter = static_cast<ChannelFilter*>(f.View.Model());
        filter->SetState("ended");
        QCOMPARE(ShownChannels(model), (QList<int>{5, 150}));
        filter->SetState("");

        Select(f.View, {5, 150});
        f.View.StartAction->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(f.View.CountsText(), AllRunning, 20000);

        const int before = f.Pid(9);
        Select(f.View, {9});
        f.View.RestartAction->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(
            f.Pool.Channel(9).State == ChannelState::Running && f.Pid(9) != before, 20000);
        QTRY_COMPARE(Cell(model, 9, ChannelModel::PidColumn), QString::number(f.Pid(9)));

        QVERIFY(f.KillAll());
    }

    // "Restart, a few at a time" renews the selected rows in batches, with its progress in a bar
    // while it runs and how it went beside it afterwards; workers of a replaced program are
    // marked, and the range filter's "outdated" finds them.
    void restartAFewAtATime() {
        ScopedTempFolder folder;
        const std::string program = folder.Path() + "/worker";
        std::filesystem::copy_file(TestChild, program);
        Fixture f(program);
        f.View.show();
        f.Pool.Act(command::StartAll{true}, CoreClock::now());
        QTRY_COMPARE_WITH_TIMEOUT(f.View.CountsText(), AllRunning, 30000);
        QVERIFY(f.View.RolloutBar()->isHidden());
        const auto& model = *f.View.Model();

        std::filesystem::copy_file(TestChild, program + ".new");
        std::filesystem::rename(program + ".new", program);
        QTRY_COMPARE_WITH_TIMEOUT(f.View.CountsText(), AllRunning + " · outdated: 200", 20000);
        QCOMPARE(Cell(model, 7, ChannelModel::StateColumn), QString("running · outdated"));

        Select(f.View, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
        QVERIFY(f.View.RollingAction->isEnabled());
        const int before = f.Pid(12);
        f.View.RollingAction->trigger();
        QVERIFY(!f.View.RolloutBar()->isHidden());
        QCOMPARE(f.View.RolloutBar()->maximum(), 15);
        QTRY_VERIFY_WITH_TIMEOUT(f.Pool.CurrentRollout().State == RolloutState::Done, 30000);
        QVERIFY(f.View.RolloutBar()->isHidden());
        QCOMPARE(f.View.RolloutText(), QString("rolling restart of 0-14 done: 15 channels renewed "
                                               "in 2 batches"));
        QVERIFY(f.Pid(12) != before);

        auto* filter = static_cast<ChannelFilter*>(f.View.Model());
        filter->SetRange("outdated");
        QTRY_COMPARE_WITH_TIMEOUT(ShownChannels(model).size(), 185, 20000);
        QCOMPARE(ShownChannels(model).front(), 15);
        filter->SetRange("3,outdated");
        QCOMPARE(ShownChannels(model).front(), 3);
        filter->SetRange("");
        QVERIFY(f.KillAll());
    }

    void killedAndStoppedWorkers() {
        Fixture f;
        f.View.show();
        f.Pool.Act(command::StartAll{true}, CoreClock::now());
        QTRY_COMPARE_WITH_TIMEOUT(f.View.CountsText(), AllRunning, 30000);
        const auto& model = *f.View.Model();

        SendSignal(f.Pid(7), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(model, 7, ChannelModel::StateColumn),
                                  QString("ended (signal KILL)"), 20000);
        QCOMPARE(Cell(model, 7, ChannelModel::PidColumn), QString());

        const int stopped = f.Pid(120);
        SendSignal(stopped, SIGSTOP);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(model, 120, ChannelModel::StateColumn), QString("stuck"),
                                  30000);
        QVERIFY(f.View.CountsText().contains("FAX: 99 running, 1 stuck"));
        SendSignal(stopped, SIGCONT);
        QTRY_COMPARE_WITH_TIMEOUT(Cell(model, 120, ChannelModel::StateColumn), QString("running"),
                                  30000);

        QVERIFY(f.KillAll());
    }

    void raiseConsoleOnlyForShownWorkers() {
        // Shown workers have consoles; one whose start failed has none.
        Fixture f;
        f.Failing = {2};
        f.Pool.Act(command::StartAll{false}, CoreClock::now());
        f.View.show();
        QVERIFY(QTest::qWaitForWindowActive(&f.View));
        f.View.Table()->setFocus();
        Select(f.View, {2});
        QVERIFY(!f.View.RaiseAction->isEnabled());
        Select(f.View, {2, 3, 4});
        QVERIFY(f.View.RaiseAction->isEnabled());
        // Through the key the menu shows, as the operator would.
        QCOMPARE(f.View.RaiseAction->shortcut(), QKeySequence(Qt::Key_Return));
        QTest::keyClick(f.View.Table(), Qt::Key_Return);
        QCOMPARE(f.Raised, (std::vector<std::int32_t>{3, 4}));
    }

    // A console shows a worker's bytes as tail does: control characters, backslashes and bytes
    // of no UTF-8 character escaped, UTF-8 as it is, a cut line marked.
    void consolesShowAWorkersBytesEscaped() {
        ScopedTempFolder folder;
        const std::string script = folder / "writes";
        std::ofstream(script) << "printf 'a\\033[2Jb\\\\ \\377 \\303\\251\\n'\n"
                              << "head -c 5000 /dev/zero | tr '\\0' x\n"
                              << "exec sleep 100000\n";
        Fixture f;
        f.Scripts[3] = script;
        f.Pool.Act(command::StartAll{true}, CoreClock::now());
        ConsoleWindow console("Channel 3", f.Pool, 3, ConsoleWindow::Kind::OnDemand);
        const QString cut = QString(4096, 'x') + " [cut]";
        QTRY_VERIFY_WITH_TIMEOUT(console.Text().contains(cut), 30000);
        QVERIFY2(console.Text().contains(QString::fromUtf8("a\\x1b[2Jb\\x5c \\xff \xc3\xa9\n")),
                 qPrintable(console.Text()));
        QVERIFY(f.KillAll());
    }

    void restartCheckboxFollowsThePool() {
        Fixture f;
        auto* box = f.View.findChild<QCheckBox*>("RestartBox");
        QVERIFY(box != nullptr);
        QCOMPARE(box->isChecked(), f.Pool.RestartEnabled());
        box->click();
        QCOMPARE(f.Pool.RestartEnabled(), box->isChecked());
        f.Pool.Act(command::SetRestart{!f.Pool.RestartEnabled()}, CoreClock::now());
        f.View.Refresh();
        QCOMPARE(box->isChecked(), f.Pool.RestartEnabled());
    }

    // What the operator types is taken when the manager takes it, and only then: the field
    // never shows a setting the manager does not have.
    void watchdogFieldFollowsThePool_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("taken");  // 0: off
        QTest::newRow("off") << "0" << 0;
        QTest::newRow("ten seconds") << "10" << 10;
        QTest::newRow("the shortest") << "3" << 3;
        QTest::newRow("a day") << "86400" << 86400;
        // Not taken: the manager keeps what it had.
        QTest::newRow("below the shortest") << "1" << 20;
        QTest::newRow("just below the shortest") << "2" << 20;
    }
    void watchdogFieldFollowsThePool() {
        QFETCH(QString, typed);
        QFETCH(int, taken);
        Fixture f;
        auto* field = f.View.findChild<QSpinBox*>("WatchdogBox");
        QVERIFY(field != nullptr);
        QCOMPARE(field->value(), 0);
        QCOMPARE(field->text(), QString("off"));
        f.Pool.Act(command::SetWatchdog{std::chrono::seconds(20)}, CoreClock::now());
        f.View.Refresh();
        QCOMPARE(field->value(), 20);
        TypeInto(f.View, *field, typed);
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(f.Pool.WatchdogAfter().value_or(std::chrono::seconds(0)).count(), taken);
        QCOMPARE(field->value(), taken);
        // Set elsewhere (the control socket), the field follows.
        f.Pool.Act(command::SetWatchdog{std::chrono::seconds(30)}, CoreClock::now());
        f.View.Refresh();
        QCOMPARE(field->value(), 30);
    }

    // A step gives only settings the manager takes, and is taken at once.
    void watchdogFieldSteps_data() {
        QTest::addColumn<int>("from");  // 0: off
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("to");
        QTest::newRow("down from the shortest") << 3 << int{Qt::Key_Down} << 0;
        QTest::newRow("up from off") << 0 << int{Qt::Key_Up} << 3;
        QTest::newRow("up") << 3 << int{Qt::Key_Up} << 4;
        QTest::newRow("down") << 10 << int{Qt::Key_Down} << 9;
        QTest::newRow("a page down past the shortest") << 5 << int{Qt::Key_PageDown} << 0;
        QTest::newRow("a page up from off") << 0 << int{Qt::Key_PageUp} << 10;
        QTest::newRow("up at a day") << 86400 << int{Qt::Key_Up} << 86400;
    }
    void watchdogFieldSteps() {
        QFETCH(int, from);
        QFETCH(int, key);
        QFETCH(int, to);
        Fixture f;
        auto* field = f.View.findChild<QSpinBox*>("WatchdogBox");
        QVERIFY(field != nullptr);
        std::optional<std::chrono::seconds> start;
        if (from > 0) start = std::chrono::seconds(from);
        f.Pool.Act(command::SetWatchdog{start}, CoreClock::now());
        f.View.Refresh();
        FocusOn(f.View, *field);
        QTest::keyClick(field, static_cast<Qt::Key>(key));
        QCOMPARE(field->value(), to);
        QCOMPARE(f.Pool.WatchdogAfter().value_or(std::chrono::seconds(0)).count(), to);
    }

    // The field shows what the manager has, also while it has the focus, and leaving it writes
    // nothing back; only what the operator typed and has not committed yet stays in it.
    void watchdogFieldKeepsAChangeMadeElsewhere() {
        Fixture f;
        auto* field = f.View.findChild<QSpinBox*>("WatchdogBox");
        QVERIFY(field != nullptr);
        FocusOn(f.View, *field);
        f.Pool.Act(command::SetWatchdog{std::chrono::seconds(30)}, CoreClock::now());
        f.View.Refresh();
        QCOMPARE(field->value(), 30);
        // Changed again after the field last looked: leaving it must not undo that.
        f.Pool.Act(command::SetWatchdog{std::chrono::seconds(40)}, CoreClock::now());
        f.View.Table()->setFocus();
        QTRY_VERIFY(!field->hasFocus());
        QCOMPARE(f.Pool.WatchdogAfter(), std::optional(std::chrono::seconds(40)));
        f.View.Refresh();
        QCOMPARE(field->value(), 40);

        TypeInto(f.View, *field, "45");
        f.Pool.Act(command::SetWatchdog{std::chrono::seconds(50)}, CoreClock::now());
        f.View.Refresh();
        QCOMPARE(field->text(), QString("45 s"));
        f.View.Table()->setFocus();
        QTRY_VERIFY(!field->hasFocus());
        QCOMPARE(f.Pool.WatchdogAfter(), std::optional(std::chrono::seconds(45)));
        QCOMPARE(field->value(), 45);

        // What the manager does not take gives way to what it has now.
        TypeInto(f.View, *field, "2");
        f.Pool.Act(command::SetWatchdog{std::chrono::seconds(60)}, CoreClock::now());
        f.View.Refresh();
        QCOMPARE(field->text(), QString("2 s"));
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(f.Pool.WatchdogAfter(), std::optional(std::chrono::seconds(60)));
        QCOMPARE(field->value(), 60);
    }

    // An empty slot has no text, so no age, though the board is looked at all the time: before
    // any start, and once "Kill Process" has emptied the board.
    void textAgeOnlyForATextSeen() {
        Fixture f;
        const auto& model = *f.View.Model();
        const auto age = [&](int channel) {
            f.View.Refresh();
            return Cell(model, channel, ChannelModel::TextAgeColumn);
        };
        const auto looked = [&] {
            return f.Pool.Channel(0).TextChangedAt != CoreClock::time_point{};
        };
        QTRY_VERIFY_WITH_TIMEOUT(looked(), 20000);
        QCOMPARE(age(0), QString());
        QCOMPARE(age(199), QString());

        f.Pool.Act(command::StartAll{true}, CoreClock::now());
        QTRY_VERIFY_WITH_TIMEOUT(!age(199).isEmpty(), 20000);
        QVERIFY(age(199).endsWith(" s"));

        QVERIFY(f.KillAll());
        QTRY_VERIFY_WITH_TIMEOUT(age(199).isEmpty(), 20000);
        QCOMPARE(Cell(model, 199, ChannelModel::TextColumn), QString());
    }

    // Its design size is wider than the offscreen platform's screen, 800 pixels: it opens whole
    // on the screen's free area all the same, as wide as fits.
    void opensWithinItsScreen() {
        Fixture f;
        f.View.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.View));
        const QRect room = f.View.screen()->availableGeometry();
        const QRect outer = f.View.frameGeometry();
        QCOMPARE(room.intersected(outer), outer);
        QCOMPARE(outer.width(), std::min(room.width(), 1100 + outer.width() - f.View.width()));
    }

    // A state with a long reason is cut off in its column; its tooltip has all of it.
    void stateTooltipHasTheWholeReason() {
        Fixture f;
        f.Failing = {2};
        f.Pool.Act(command::StartAll{true}, CoreClock::now());
        f.View.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.View));
        f.View.Refresh();
        const QString whole = "could not start (./ChildProcess/Lintack does not exist)";
        const auto& model = *f.View.Model();
        QCOMPARE(Cell(model, 2, ChannelModel::StateColumn), whole);
        QTableView& table = *f.View.Table();
        QVERIFY(table.fontMetrics().horizontalAdvance(whole) >
                table.columnWidth(ChannelModel::StateColumn));
        const QModelIndex index = model.index(RowOf(model, 2), ChannelModel::StateColumn);
        table.scrollTo(index);
        const QRect cell = table.visualRect(index);
        const QPoint at = cell.center();
        QHelpEvent hover(QEvent::ToolTip, at, table.viewport()->mapToGlobal(at));
        QApplication::sendEvent(table.viewport(), &hover);
        QTRY_COMPARE(QToolTip::text(), whole);
        QVERIFY(f.KillAll());
    }
};

QTEST_MAIN(ChannelViewTest)
#include "channel_view_test.moc"
