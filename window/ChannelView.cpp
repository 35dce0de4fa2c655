/*
 * Shows the pool's channels as a table that can be sorted and filtered, with restart settings
 * above it and commands for the selected channels in a menu and on shortcuts. Refresh() carries
 * the pool's state to the screen: model, counts, settings, actions and rollout line. Commands go
 * the other way, through the Act callback, and the window then reads the pool again instead of
 * assuming that they succeeded. Board reads are followed while the window is shown, rollouts for
 * as long as it exists. The table shows the filter's rows, so a row must be mapped back to the
 * model before it stands for a channel.
 */
#include "window/ChannelView.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>
#include <QValidator>
#include <algorithm>
#include <optional>

// The watchdog's setting as the manager takes it: off, or ShortestWatchdog to a day. A step down
// from the shortest turns it off and a step up from off gives the shortest; a typed value below
// the shortest is not taken. It shows what it is given, except while the operator's typing waits
// to be committed, and hands on only what the operator typed or stepped.
class WatchdogField : public QSpinBox {
public:
    explicit WatchdogField(std::function<void(int)> chosen) : Chosen(std::move(chosen)) {
        // The range has to start at 0: the special text "off" replaces the minimum value and no
        // other.
        setRange(0, static_cast<int>(LongestWatchdog.count()));
        setSpecialValueText(tr("off"));
        setSuffix(tr(" s"));
        // The value is the manager's until the operator commits what they typed.
        setKeyboardTracking(false);
        // textEdited comes from the operator's typing, not from setValue(), so Typed stays false
        // when the program changes the field.
        connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) {
            Typed = true;
            QString copy = text;
            int position = 0;
            // Text that cannot be taken as it stands leaves Taken empty, and the commit then drops
            // it. validate() may alter its argument, hence the copy.
            Taken = validate(copy, position) == QValidator::Acceptable
                        ? std::optional<int>(valueFromText(copy))
                        : std::nullopt;
        });
        // Leaving the field also ends editing, so without typing nothing is sent. Otherwise the
        // field first goes back to the manager's value, and the typed one is handed on. Typed is
        // cleared before that, because Show() would not update the field while it is set.
        connect(this, &QAbstractSpinBox::editingFinished, this, [this] {
            if (!Typed) return;
            Typed = false;
            const auto taken = Taken;
            setValue(Shown);
            if (taken) Chosen(*taken);
        });
    }

    // What the manager has, in seconds (0: off).
    void Show(int seconds) {
        // Remembered even while typing keeps it off the display, so that a commit goes back to the
        // latest value.
        Shown = seconds;
        if (!Typed) setValue(seconds);
    }

protected:
    // A number above 0 but below the shortest setting counts as unfinished: the operator can type
    // on, but it is not taken as a value. 0 stays acceptable, as it means off.
    QValidator::State validate(QString& text, int& position) const override {
        // The base class deals with the suffix and the upper limit first; the number is read just
        // from text it accepts.
        const QValidator::State state = QSpinBox::validate(text, position);
        if (state != QValidator::Acceptable) return state;
        const int seconds = valueFromText(text);
        // Only the start of a longer setting, "1" of "10".
        const bool onTheWay = seconds > 0 && seconds < ShortestWatchdog.count();
        return onTheWay ? QValidator::Intermediate : state;
    }

    // Replaces the base class's stepping, which would land between 0 and the shortest setting. It
    // starts from the typed value when that can be taken, from the manager's otherwise. Were the
    // shortest 10, a step of -1 from 10 would reach 9 and become 0, and a step of +1 from 0 would
    // reach 1 and become 10.
    void stepBy(int steps) override {
        const int from = Typed && Taken ? *Taken : Shown;
        int to = std::min(from + steps, maximum());
        if (to < ShortestWatchdog.count())
            to = steps > 0 ? static_cast<int>(ShortestWatchdog.count()) : 0;
        // A step is a commit in itself: with Typed cleared, a later editingFinished sends nothing
        // more.
        Typed = false;
        setValue(to);
        Chosen(to);
    }

private:
    std::function<void(int)> Chosen;
    // The manager's value as Show() last gave it, in seconds; typing and stepping leave it alone.
    int Shown = 0;
    // The operator has typed since the last commit; Taken is what the text says, when the
    // manager would take it.
    bool Typed = false;
    std::optional<int> Taken;
};

namespace {

constexpr QSize DesignSize(1100, 640);

// No watchdog becomes 0, which the field shows as "off"; SetWatchdog() turns 0 back into none.
int WatchdogSeconds(const WorkerPool& pool) {
    return static_cast<int>(pool.WatchdogAfter().value_or(std::chrono::seconds(0)).count());
}

}  // namespace

// Qt::Window makes this a window of its own even when it has a parent. The widgets created here
// without a parent get one when the layouts take them in.
ChannelView::ChannelView(std::function<void(const Command&)> act, WorkerPool& pool,
                         std::function<void(std::int32_t)> raiseConsole, QWidget* parent)
    : QWidget(parent, Qt::Window),
      Act(std::move(act)),
      Pool(pool),
      RaiseConsole(std::move(raiseConsole)),
      Rows(new ChannelModel(pool, this)),
      Filter(new ChannelFilter(this)),
      Counts(new QLabel),
      RangeEdit(new QLineEdit),
      RangeHint(new QLabel),
      KindBox(new QComboBox),
      StateBox(new QComboBox),
      TextEdit(new QLineEdit),
      RestartBox(new QCheckBox(tr("Restart workers that end"))),
      WatchdogBox(new WatchdogField([this](int seconds) { SetWatchdog(seconds); })),
      View(new QTableView),
      Progress(new QProgressBar),
      RolloutLabel(new QLabel),
      AbortButton(new QPushButton(tr("Stop the rolling restart"))) {
    setWindowTitle(tr("Channels"));
    resize(DesignSize);
    Filter->setSourceModel(Rows);
    auto* layout = new QVBoxLayout(this);
    Counts->setObjectName("Counts");
    Counts->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(Counts);
    layout->addLayout(CreateFilters());
    layout->addLayout(CreateRestartControls());
    // Must come before CreateActions(), which connects to the table's selection model: setModel()
    // installs a new one, and a connection to an earlier one would hear nothing.
    CreateTable();
    layout->addWidget(View, 1);
    CreateActions();
    // Followed whether or not the window is shown: a rollout may end while it is hidden.
    RolloutFollowed = Pool.Events.RolloutMoved.Connect([this] { UpdateRollout(); });
    // Comes last because it touches the controls, the actions and the rollout line, which must all
    // exist by then.
    Refresh();
}

QHBoxLayout* ChannelView::CreateFilters() {
    RangeEdit->setObjectName("RangeEdit");
    RangeEdit->setPlaceholderText(tr("e.g. 100-149 or 0-9,20"));
    RangeEdit->setClearButtonEnabled(true);
    RangeHint->setObjectName("RangeHint");
    RangeHint->setStyleSheet("color: #b00000");
    KindBox->setObjectName("KindBox");
    // The item data is what SetKind() takes, with 0 for both kinds. The letters are stored as int
    // so that toInt() reads them back.
    KindBox->addItem(tr("all"), 0);
    KindBox->addItem("ARS", int{ArsKind});
    KindBox->addItem("FAX", int{FaxKind});
    StateBox->setObjectName("StateBox");
    StateBox->addItem(tr("all"), QString());
    for (const QString& word : ChannelModel::StateWords()) StateBox->addItem(word, word);
    TextEdit->setObjectName("TextEdit");
    TextEdit->setPlaceholderText(tr("part of the board text"));
    TextEdit->setClearButtonEnabled(true);

    // Connected after the boxes are filled: the first item added changes the current index, which
    // would run the filter for nothing.
    connect(RangeEdit, &QLineEdit::textChanged, this, &ChannelView::SetRangeFilter);
    connect(KindBox, &QComboBox::currentIndexChanged, this,
            [this] { Filter->SetKind(static_cast<char>(KindBox->currentData().toInt())); });
    connect(StateBox, &QComboBox::currentIndexChanged, this,
            [this] { Filter->SetState(StateBox->currentData().toString()); });
    connect(TextEdit, &QLineEdit::textChanged, Filter, &ChannelFilter::SetText);

    auto* filters = new QHBoxLayout;
    filters->addWidget(new QLabel(tr("Channels:")));
    filters->addWidget(RangeEdit);
    filters->addWidget(RangeHint);
    filters->addWidget(new QLabel(tr("Kind:")));
    filters->addWidget(KindBox);
    filters->addWidget(new QLabel(tr("State:")));
    filters->addWidget(StateBox);
    filters->addWidget(new QLabel(tr("Text:")));
    filters->addWidget(TextEdit, 1);
    return filters;
}

QHBoxLayout* ChannelView::CreateRestartControls() {
    RestartBox->setObjectName("RestartBox");
    // Set before the connection is made, so the starting value sends no command.
    RestartBox->setChecked(Pool.RestartEnabled());
    connect(RestartBox, &QCheckBox::toggled, this, [this](bool on) {
        // toggled also fires when Refresh() brings the box in line with the pool. The comparison
        // keeps that from going back to the pool as a command.
        if (on != Pool.RestartEnabled()) Act(command::SetRestart{on});
    });
    WatchdogBox->setObjectName("WatchdogBox");
    WatchdogBox->setToolTip(
        tr("With restart on, a worker whose text has stood still this long (hung or stopped) is "
           "killed and restarted; %1 s at least")
            .arg(ShortestWatchdog.count()));
    WatchdogBox->Show(WatchdogSeconds(Pool));

    Progress->setObjectName("RolloutBar");
    Progress->setFormat(tr("%v of %m renewed"));
    RolloutLabel->setObjectName("RolloutLabel");
    RolloutLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    AbortButton->setObjectName("AbortRollout");
    connect(AbortButton, &QPushButton::clicked, this,
            [this] { Act(command::AbortRollout{"the Channels window"}); });

    auto* restarts = new QHBoxLayout;
    restarts->addWidget(RestartBox);
    restarts->addSpacing(24);
    restarts->addWidget(new QLabel(tr("Watchdog:")));
    restarts->addWidget(WatchdogBox);
    restarts->addSpacing(24);
    restarts->addWidget(Progress);
    restarts->addWidget(AbortButton);
    restarts->addWidget(RolloutLabel, 1);
    return restarts;
}

void ChannelView::CreateTable() {
    View->setObjectName("ChannelTable");
    View->setModel(Filter);
    View->setSortingEnabled(true);
    View->sortByColumn(ChannelModel::ChannelColumn, Qt::AscendingOrder);
    View->setSelectionBehavior(QAbstractItemView::SelectRows);
    View->setSelectionMode(QAbstractItemView::ExtendedSelection);
    View->setEditTriggers(QAbstractItemView::NoEditTriggers);
    View->setAlternatingRowColors(true);
    View->verticalHeader()->hide();
    // One line a row, with room for the longer states and ends.
    View->setWordWrap(false);
    View->verticalHeader()->setDefaultSectionSize(View->fontMetrics().height() + 6);
    for (int column = 0; column < ChannelModel::ColumnCount; ++column)
        View->setColumnWidth(column, View->fontMetrics().horizontalAdvance(QString(10, '0')));
    // The sample is a long entry for these columns, measured in the table's own font, with 16
    // pixels to spare.
    const int wide =
        View->fontMetrics().horizontalAdvance(QStringLiteral("signal KILL, 59 min ago")) + 16;
    View->setColumnWidth(ChannelModel::StateColumn, wide);
    View->setColumnWidth(ChannelModel::LastEndColumn, wide);
    // The board text takes the width left over; the last column, its age, keeps its own.
    View->horizontalHeader()->setStretchLastSection(false);
    View->horizontalHeader()->setSectionResizeMode(ChannelModel::TextColumn, QHeaderView::Stretch);
    // Makes the table emit customContextMenuRequested, on which CreateActions() opens the menu.
    View->setContextMenuPolicy(Qt::CustomContextMenu);
}

// Creates the commands once and offers them both by shortcut and in the context menu, so
// UpdateActions() enables or disables the two together.
void ChannelView::CreateActions() {
    auto makeAction = [this](const QString& text, const QKeySequence& key) {
        auto* action = new QAction(text, this);
        action->setShortcut(key);
        // Only while the table has the focus, so the filter fields keep their Delete key.
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        // The shortcut works through the widget the action is added to, so this is what ties it to
        // the table.
        View->addAction(action);
        return action;
    };
    StopAction = makeAction(tr("Stop"), QKeySequence::Delete);
    StartAction = makeAction(tr("Start"), QKeySequence(Qt::Key_Insert));
    RestartAction = makeAction(tr("Restart"), QKeySequence(Qt::CTRL | Qt::Key_R));
    RollingAction =
        makeAction(tr("Restart, a few at a time"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    RollingAction->setToolTip(tr("Renews the selected channels %1 at a time, each batch once the "
                                 "one before has posted; halts when a batch has not posted "
                                 "within %2 s")
                                  .arg(DefaultMostDown)
                                  .arg(DefaultReadyWithin.count()));
    RaiseAction = makeAction(tr("Raise console"), QKeySequence(Qt::Key_Return));
    ShowConsoleAction = makeAction(tr("Show console"), QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(StopAction, &QAction::triggered, this, &ChannelView::ActOnSelected<command::Stop>);
    connect(StartAction, &QAction::triggered, this, &ChannelView::ActOnSelected<command::Start>);
    connect(RestartAction, &QAction::triggered, this,
            &ChannelView::ActOnSelected<command::Restart>);
    connect(RollingAction, &QAction::triggered, this, &ChannelView::RestartAFewAtATime);
    connect(RaiseAction, &QAction::triggered, this, &ChannelView::RaiseConsoles);
    connect(ShowConsoleAction, &QAction::triggered, this, &ChannelView::ShowConsoles);
    connect(View, &QAbstractItemView::doubleClicked, this, &ChannelView::RaiseConsoles);
    connect(View, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        menu.addActions({StopAction, StartAction, RestartAction, RollingAction});
        menu.addSeparator();
        menu.addAction(RaiseAction);
        menu.addAction(ShowConsoleAction);
        // The position arrives in the viewport's coordinates, without the header, so the viewport
        // must translate it. exec() returns once the menu is closed, so the menu can live on the
        // stack.
        menu.exec(View->viewport()->mapToGlobal(at));
    });
    connect(View->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ChannelView::UpdateActions);
}

void ChannelView::Refresh() {
    // The model goes first, as the counts are taken from its cached rows.
    Rows->Refresh();
    Counts->setText(Rows->CountsText());
    // The pool's setting may have been changed elsewhere (a command-line option).
    if (RestartBox->isChecked() != Pool.RestartEnabled())
        RestartBox->setChecked(Pool.RestartEnabled());
    WatchdogBox->Show(WatchdogSeconds(Pool));
    // Worker count and shown consoles can change while the selection stays the same, so the
    // selection signal alone is not enough.
    UpdateActions();
    UpdateRollout();
}

QString ChannelView::CountsText() const { return Counts->text(); }

// Called when the operator commits a value or steps the field. A value the pool already has sends
// no command.
void ChannelView::SetWatchdog(int seconds) {
    std::optional<std::chrono::seconds> after;
    if (seconds > 0) after = std::chrono::seconds(seconds);
    if (after != Pool.WatchdogAfter()) Act(command::SetWatchdog{after});
    // Reads the setting back from the pool, so after a refusal the field shows what is in force.
    WatchdogBox->Show(WatchdogSeconds(Pool));
}

void ChannelView::SetRangeFilter(const QString& text) {
    // The inner call finds the texts equal, which ends the recursion. The filter is then set a
    // second time with the same text, to the same result.
    if (RangeEdit->text() != text) RangeEdit->setText(text);  // comes back through textChanged
    const QString error = Filter->SetRange(text);
    RangeHint->setText(error);
    RangeEdit->setToolTip(error);
    RangeEdit->setStyleSheet(error.isEmpty() ? QString() : "border: 1px solid #b00000");
}

QString ChannelView::RangeError() const { return RangeHint->text(); }

// Gives channel numbers in ascending order, whatever the table's sorting and the order of
// selection. With channel 42 sorted to the top, selecting the first row gives 42, not 0.
std::vector<std::int32_t> ChannelView::SelectedChannels() const {
    std::vector<std::int32_t> channels;
    for (const QModelIndex& index : View->selectionModel()->selectedRows())
        channels.push_back(Filter->mapToSource(index).row());
    std::sort(channels.begin(), channels.end());
    return channels;
}

// One selected channel below the worker count is enough to enable the commands, which still
// receive the whole selection: with 100 workers, 98 to 105 can be stopped, 101 to 105 alone
// cannot.
void ChannelView::UpdateActions() {
    const auto channels = SelectedChannels();
    const bool any = std::any_of(channels.begin(), channels.end(),
                                 [this](std::int32_t c) { return c < Pool.WorkerCount(); });
    StopAction->setEnabled(any);
    StartAction->setEnabled(any);
    RestartAction->setEnabled(any);
    RollingAction->setEnabled(any);
    RaiseAction->setEnabled(std::any_of(channels.begin(), channels.end(),
                                        [this](std::int32_t c) { return Pool.Channel(c).Shown; }));
    ShowConsoleAction->setEnabled(!channels.empty());
}

// Serves the commands that can be built from a list of channels alone. The window refreshes at
// once instead of waiting for the next board read.
template <class Action>
void ChannelView::ActOnSelected() {
    const auto channels = SelectedChannels();
    if (channels.empty()) return;
    Act(Action{channels});
    Refresh();
}

// Not covered by ActOnSelected(), because this command takes a request, not a bare list. What is
// not set here keeps the request's defaults.
void ChannelView::RestartAFewAtATime() {
    const auto channels = SelectedChannels();
    if (channels.empty()) return;
    RolloutRequest request;
    request.Channels = channels;
    request.AskedBy = "the Channels window";
    Act(command::RollingRestart{request});
    Refresh();
}

// Runs on each rollout event and from Refresh(). During a rollout it shows the bar and the stop
// button; with 12 of 40 channels done, the bar reads "12 of 40 renewed". Otherwise both are hidden
// and the label gives the last outcome.
void ChannelView::UpdateRollout() {
    const Rollout& rollout = Pool.CurrentRollout();
    const bool running = rollout.State == RolloutState::Renewing;
    Progress->setVisible(running);
    AbortButton->setVisible(running);
    if (running) {
        // The range goes before the value, since a progress bar ignores a value outside its range.
        Progress->setRange(0, static_cast<int>(rollout.Asked.Channels.size()));
        Progress->setValue(static_cast<int>(rollout.Renewed));
        RolloutLabel->setText(
            tr("Rolling restart: %1").arg(QString::fromStdString(rollout.Progress())));
        // Clears the red that an earlier halt may have left.
        RolloutLabel->setStyleSheet(QString());
    } else {
        RolloutLabel->setText(QString::fromStdString(rollout.Outcome));
        // A halt is the operator's to look at.
        RolloutLabel->setStyleSheet(rollout.State == RolloutState::Halted ? "color: #b00000"
                                                                          : QString());
    }
    RolloutLabel->setToolTip(RolloutLabel->text());
}

QString ChannelView::RolloutText() const { return RolloutLabel->text(); }

void ChannelView::ShowConsoles() {
    // This callback is not a constructor argument: the owner sets it afterwards, and until then
    // the action does nothing.
    if (!ShowConsole) return;
    for (std::int32_t channel : SelectedChannels()) ShowConsole(channel);
}

// A double click comes here too, even when the action is disabled, so the shown state is checked
// again for each channel. In a mixed selection, those without a console are skipped.
void ChannelView::RaiseConsoles() {
    if (!RaiseConsole) return;
    for (std::int32_t channel : SelectedChannels())
        if (Pool.Channel(channel).Shown) RaiseConsole(channel);
}

void ChannelView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Placed on the first showing alone, so a window that is hidden and shown again stays where
    // the operator put it.
    if (!Placed) {
        Placed = true;
        FitToScreen();
    }
    // Catches up on what changed while the window was hidden, before the next board read.
    Refresh();
    // Follows the pool as it reads the board, once a second, for as long as it is shown.
    Following = Pool.Events.BoardRead.Connect([this] { Refresh(); });
}

void ChannelView::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // The frame comes some time after the window is shown, and moves it.
    if (!Placed || FrameFitted || frameGeometry().size() == geometry().size()) return;
    // Set before fitting, because the fit moves the window and so leads back here.
    FrameFitted = true;
    FitToScreen();
}

// Centres the window on its screen at the design size, or smaller where that does not fit. With
// 1024x768 available and a frame adding 2x30, the inside is 1022x640 and the whole 1024x670,
// placed at 0,49. Before the frame is there its share is zero, so moveEvent() fits once more.
void ChannelView::FitToScreen() {
    const QScreen* on = screen();
    if (on == nullptr) return;
    const QRect room = on->availableGeometry();
    const QSize frame = frameGeometry().size() - geometry().size();
    const QSize inside = DesignSize.boundedTo(room.size() - frame);
    resize(inside);
    QRect outer(QPoint(), inside + frame);
    outer.moveCenter(room.center());
    // move() places the outer frame while resize() sets the inside, hence the two sizes.
    move(outer.topLeft());
}

void ChannelView::hideEvent(QHideEvent* event) {
    // Spares a hidden window the refresh on each board read; showEvent() connects again.
    Following.Disconnect();
    QWidget::hideEvent(event);
}
