#include "window/AFormMain.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMap>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <exception>
#include <stdexcept>

#include "ui_AFormMain.h"
#include "window/ChannelView.h"
#include "window/ConsoleWindow.h"
#include "window/QtDriver.h"

namespace {

// The design-time outer size of the window, frame and title bar included.
constexpr int OuterWidth = 655;
constexpr int OuterHeight = 460;

}  // namespace

class TForm1::MemoLog : public WorkerLog {
public:
    explicit MemoLog(QPlainTextEdit* memo) : Memo(memo) {}
    void Clear() override { Memo->clear(); }
    void Append(const std::string& line) override {
        Memo->appendPlainText(
            QString::fromLocal8Bit(line.data(), static_cast<qsizetype>(line.size())));
    }

private:
    QPlainTextEdit* Memo;
};

class TForm1::Consoles : public WorkerConsoles {
public:
    explicit Consoles(TForm1* form) : Form(form) {}
    // Consoles still open when the window goes, go with it.
    ~Consoles() {
        qDeleteAll(Open());
        for (const auto& window : OnDemand) delete window.data();
    }

    void ShowConsole(std::int32_t channel, const std::string& title) override {
        TForm1* form = Form;
        auto* console = new ConsoleWindow(
            QString::fromStdString(title), form->Pool(), channel, ConsoleWindow::Kind::WorkersOwn,
            [form, channel] { form->Act(command::CloseConsole{channel}); });
        Windows[channel] = console;
        console->show();
    }

    // Opens the operator's console of `channel`, or brings it to the front when it is open.
    void ShowOnDemand(std::int32_t channel) {
        QPointer<ConsoleWindow>& window = OnDemand[channel];
        if (!window)
            window = new ConsoleWindow(QString("Channel %1 (%2)")
                                           .arg(channel)
                                           .arg(QString::fromUtf8(KindName(KindLetter(channel)))),
                                       Form->Pool(), channel, ConsoleWindow::Kind::OnDemand);
        window->show();
        window->raise();
        window->activateWindow();
    }

    // The consoles open now, the workers' own and those the operator opened.
    QList<ConsoleWindow*> Open() const {
        QList<ConsoleWindow*> open;
        for (const auto& window : Windows)
            if (window) open.append(window.data());
        for (const auto& window : OnDemand)
            if (window) open.append(window.data());
        return open;
    }

    // Brings the console of `channel` to the front, if it is open.
    void Raise(std::int32_t channel) const {
        const auto found = Windows.find(channel);
        if (found == Windows.end() || !found.value()) return;
        found.value()->show();
        found.value()->raise();
        found.value()->activateWindow();
    }

private:
    TForm1* Form;
    // The latest console of each channel's worker; a restarted worker gets a new one.
    QMap<std::int32_t, QPointer<ConsoleWindow>> Windows;
    // The consoles the operator opened, one a channel at most.
    QMap<std::int32_t, QPointer<ConsoleWindow>> OnDemand;
};

TForm1::TForm1(QWidget* parent, const std::string& workerFolder, const ManagerOptions& options)
    : QWidget(parent), Form(std::make_unique<Ui::TForm1>()) {
    SetUpForm();
    // The pool runs from this window's event loop, whose driver owns the time.
    Driver =
        new QtDriver([this](const std::function<void()>& callback) { RunHandler(callback); }, this);
    MakePool(workerFolder, options);
    Memo1->clear();
    ConnectButtons();
    TellBoardProblem();
    DriveThePool();
}

void TForm1::SetUpForm() {
    Form->setupUi(this);
    Button2 = Form->Button2;
    Button3 = Form->Button3;
    Button4 = Form->Button4;
    Memo1 = Form->Memo1;
    Button1 = Form->Button1;
    Button5 = Form->Button5;
    // The design-time font where the machine has it, the system's sans-serif otherwise.
    QFont designFont = font();
    designFont.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Sans Serif")});
    setFont(designFont);
    move(678, 133);
}

void TForm1::MakePool(const std::string& workerFolder, const ManagerOptions& options) {
    Log = std::make_unique<MemoLog>(Memo1);
    Kept = std::make_unique<LogHistory>(*Log);
    ConsoleWindows = std::make_unique<Consoles>(this);
    WorkerPool::Setup setup;
    setup.BoardName = BoardNameInUse(options.Board);
    setup.WorkerFolder = workerFolder;
    setup.Consoles = ConsoleWindows.get();
    setup.Policy = options.Policy;
    setup.Output = options.Output;
    WorkerPoolOfForm = std::make_unique<WorkerPool>(*Kept, setup, Driver->Now());
    Pool().Act(command::SetRestart{options.Restart}, Driver->Now());
    if (options.Watchdog) Pool().Act(command::SetWatchdog{options.Watchdog}, Driver->Now());
}

void TForm1::ConnectButtons() {
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
}

void TForm1::TellBoardProblem() {
    if (Pool().BoardIsOpen()) return;
    // Told once the window is up; the commands refuse in the log from then on.
    const QString why = QString::fromLocal8Bit(Pool().BoardError().c_str());
    QTimer::singleShot(0, this, [this, why] {
        QMessageBox::critical(this, QCoreApplication::applicationName(),
                              tr("Cannot use the channel board: %1").arg(why));
    });
}

void TForm1::DriveThePool() {
    // Whatever a command starts or ends, the driver watches at once.
    Driver->Add(Pool());
    PoolChanged = Pool().Events.Changed.Connect([this] { Driver->Sync(); });
    // A close waits for the kill it asked for; once it is done, the window goes.
    KillDone = Pool().Events.KillFinished.Connect([this] {
        if (Closing) QTimer::singleShot(0, this, &QWidget::close);
    });
}

// The Channels window shows this form's pool, so it goes first.
TForm1::~TForm1() { delete ChannelWindow.data(); }

ChannelView* TForm1::ChannelsWindow() const { return ChannelWindow.data(); }

QList<ConsoleWindow*> TForm1::OpenConsoles() const { return ConsoleWindows->Open(); }

void TForm1::Drive(Driven& driven) { Driver->Add(driven); }

void TForm1::RunHandler(const std::function<void()>& handler) {
    QString message;
    try {
        handler();
        return;
    } catch (const std::exception& error) {
        message = QString::fromLocal8Bit(error.what());
    } catch (...) {
        message = QString();
    }
    QMessageBox::critical(this, QCoreApplication::applicationName(), message);
}

void TForm1::Act(const Command& command) {
    RunHandler([&] {
        // A refusal the memo tells already needs no message box as well.
        if (const Outcome outcome = Pool().Act(command, Driver->Now()); !outcome && !outcome.Logged)
            throw std::runtime_error(outcome.Error);
    });
}

void TForm1::Button1Click() { Act(command::StartAll{true}); }

void TForm1::Button2Click() { Act(command::StartAll{false}); }

void TForm1::Button3Click() { Act(command::KillAll{}); }

void TForm1::Button4Click() { Act(command::ListState{}); }

void TForm1::Button5Click() {
    RunHandler([this] {
        if (!ChannelWindow) {
            ChannelWindow =
                new ChannelView([this](const Command& command) { Act(command); }, Pool(),
                                [this](std::int32_t channel) { ConsoleWindows->Raise(channel); });
            ChannelWindow->ShowConsole = [this](std::int32_t channel) {
                ConsoleWindows->ShowOnDemand(channel);
            };
            ChannelWindow->setAttribute(Qt::WA_DeleteOnClose);
            ChannelWindow->setAttribute(Qt::WA_QuitOnClose, false);
        }
        ChannelWindow->show();
        ChannelWindow->raise();
        ChannelWindow->activateWindow();
    });
}

void TForm1::FormCloseQuery(bool& CanClose) {
    // Everything ends before the window goes, as "Kill Process" ends it: the workers are asked
    // to end, and the window stays until they have and the board is empty, its loop running
    // all the while. Without workers that is at once.
    Closing = true;
    if (!Pool().KillPending()) Act(command::KillAll{});
    CanClose = Pool().Bank() == BankState::Idle;
}

void TForm1::closeEvent(QCloseEvent* event) {
    bool CanClose = true;
    FormCloseQuery(CanClose);
    event->setAccepted(CanClose);
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    FitOuterSize();
}

void TForm1::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    FitOuterSize();
}

void TForm1::FitOuterSize() {
    // The design size counts the frame. The window manager puts its frame around the window
    // some time after it is shown and then moves it; once the frame is there, the inside
    // shrinks by the frame's share, once.
    if (OuterSizeSet || !isVisible()) return;
    const QRect outer = frameGeometry();
    const QRect inner = geometry();
    if (outer.size() == inner.size()) return;
    OuterSizeSet = true;
    resize(OuterWidth - (outer.width() - inner.width()),
           OuterHeight - (outer.height() - inner.height()));
}
