#include "window/AFormMain.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMap>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <exception>
#include <map>

#include "ui_AFormMain.h"
#include "window/ChannelView.h"
#include "window/ConsoleWindow.h"

namespace {

// The design-time outer size of the window, frame and title bar included.
constexpr int OuterWidth = 655;
constexpr int OuterHeight = 460;
// How often the board is looked at for changes made by other programs.
constexpr int BoardCheckMs = 1000;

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

// Runs the pool from the window's event loop: watches each worker's process handle, so that an
// ended worker is seen at once, and wakes the pool when its next restart or kill is due.
class TForm1::Driver : public QObject {
public:
    explicit Driver(TForm1* form) : QObject(form), Form(form), Timer(new QTimer(this)) {
        // Another program may resize, remove or replace the board at any time; the log says so
        // within a second, not only at the next command.
        auto* boardCheck = new QTimer(this);
        connect(boardCheck, &QTimer::timeout, this,
                [this] { Form->RunHandler([this] { Form->Pool().CheckBoard(); }); });
        boardCheck->start(BoardCheckMs);
        Timer->setSingleShot(true);
        connect(Timer, &QTimer::timeout, this,
                [this] { Form->RunHandler([this] { Form->Pool().RunDue(); }); });
    }

    // Brings the watched handles and the timer in line with the pool; cheap when nothing moved.
    void Sync() {
        WorkerPool& pool = Form->Pool();
        if (pool.WatchGeneration() != Generation) {
            Generation = pool.WatchGeneration();
            // A handle's number may come back for another worker, so a watch is known by both.
            std::map<std::pair<int, std::int32_t>, std::unique_ptr<QSocketNotifier>> kept;
            for (const auto& watch : pool.WatchedHandles()) {
                if (auto found = Watched.find(watch); found != Watched.end()) {
                    kept[watch] = std::move(found->second);
                    continue;
                }
                auto notifier =
                    std::make_unique<QSocketNotifier>(watch.first, QSocketNotifier::Read);
                const std::int32_t channel = watch.second;
                connect(notifier.get(), &QSocketNotifier::activated, this, [this, channel] {
                    Form->RunHandler([this, channel] { Form->Pool().HandleReady(channel); });
                });
                kept[watch] = std::move(notifier);
            }
            Watched = std::move(kept);
        }
        if (const auto due = pool.NextDue()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - pool.Now());
            Timer->start(static_cast<int>(std::max<long long>(left.count(), 0)));
        } else {
            Timer->stop();
        }
    }

private:
    TForm1* Form;
    QTimer* Timer;
    std::uint64_t Generation = ~std::uint64_t{0};
    std::map<std::pair<int, std::int32_t>, std::unique_ptr<QSocketNotifier>> Watched;
};

class TForm1::Consoles : public WorkerConsoles {
public:
    explicit Consoles(TForm1* form) : Form(form) {}
    // Consoles still open when the window goes, go with it.
    ~Consoles() override { qDeleteAll(Open()); }

    platform::UniqueFd OpenConsole(std::int32_t channel, const std::string& title) override {
        platform::UniqueFd readEnd, writeEnd;
        if (platform::MakePipe(readEnd, writeEnd, true)) return {};
        TForm1* form = Form;
        auto* console = new ConsoleWindow(QString::fromStdString(title), std::move(readEnd),
                                          [form, channel] { form->Pool().EndWorker(channel); });
        Windows[channel] = console;
        console->show();
        return writeEnd;
    }

    QList<ConsoleWindow*> Open() const {
        QList<ConsoleWindow*> open;
        for (const auto& window : Windows)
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
    // The latest console of each channel; a restarted worker gets a new one.
    QMap<std::int32_t, QPointer<ConsoleWindow>> Windows;
};

TForm1::TForm1(QWidget* parent) : QWidget(parent), Form(std::make_unique<Ui::TForm1>()) {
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

    Log = std::make_unique<MemoLog>(Memo1);
    ConsoleWindows = std::make_unique<Consoles>(this);
    WorkerPoolOfForm = std::make_unique<WorkerPool>(*Log, ConsoleWindows.get());
    Memo1->clear();

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);

    if (!Pool().Board.IsOpen()) {
        // Told once the window is up; the commands refuse in the log from then on.
        const QString why = QString::fromLocal8Bit(Pool().Board.Error().c_str());
        QTimer::singleShot(0, this, [this, why] {
            QMessageBox::critical(this, QCoreApplication::applicationName(),
                                  tr("Cannot use the channel board: %1").arg(why));
        });
    }

    PoolDriver = new Driver(this);
}

// The Channels window shows this form's pool, so it goes first.
TForm1::~TForm1() { delete Channels.data(); }

ChannelView* TForm1::ChannelsWindow() const { return Channels.data(); }

QList<ConsoleWindow*> TForm1::OpenConsoles() const { return ConsoleWindows->Open(); }

void TForm1::RunHandler(const std::function<void()>& handler) {
    QString message;
    try {
        handler();
        // Whatever the handler started or ended, the driver now watches.
        if (PoolDriver != nullptr) PoolDriver->Sync();
        return;
    } catch (const std::exception& error) {
        message = QString::fromLocal8Bit(error.what());
    } catch (...) {
        message = QString();
    }
    QMessageBox::critical(this, QCoreApplication::applicationName(), message);
}

void TForm1::Button1Click() {
    RunHandler([this] { Pool().StartAllWorkers(true); });
}

void TForm1::Button2Click() {
    RunHandler([this] { Pool().StartAllWorkers(false); });
}

void TForm1::Button3Click() {
    RunHandler([this] { Pool().KillAllWorkers(); });
}

void TForm1::Button4Click() {
    RunHandler([this] { Pool().ListState(); });
}

void TForm1::Button5Click() {
    RunHandler([this] {
        if (!Channels) {
            Channels = new ChannelView(
                Pool(), [this](std::int32_t channel) { ConsoleWindows->Raise(channel); });
            Channels->setAttribute(Qt::WA_DeleteOnClose);
            Channels->setAttribute(Qt::WA_QuitOnClose, false);
        }
        Channels->show();
        Channels->raise();
        Channels->activateWindow();
    });
}

void TForm1::FormCloseQuery(bool& CanClose) {
    CanClose = true;
    RunHandler([this] { Pool().KillAllWorkers(); });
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
