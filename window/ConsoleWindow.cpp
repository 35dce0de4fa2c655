#include "window/ConsoleWindow.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QPointer>
#include <QTimer>
#include <deque>

#include "board/Printable.h"

namespace {

// What the ring keeps, at most: a console shows no more.
constexpr int KeptLines = static_cast<int>(OutputRing::MostLines);

// A worker's bytes are anybody's: escaped as tail shows them, so that none is lost to U+FFFD and
// none acts on the text shown.
QString Shown(const OutputLine& line) {
    QString text = QString::fromStdString(PrintableBytes(line.Text));
    if (line.Cut) text += QStringLiteral(" [cut]");
    return text;
}

// Consoles waiting to show what the ring holds, one a turn of the loop: 200 opened at once, each
// with a full ring, would otherwise hold the window for all of them in the one turn.
std::deque<QPointer<ConsoleWindow>> Waiting;

}  // namespace

void ConsoleWindow::ReplayNext() {
    while (!Waiting.empty()) {
        const QPointer<ConsoleWindow> next = Waiting.front();
        Waiting.pop_front();
        if (next) {
            next->Replay();
            break;
        }
    }
    if (!Waiting.empty()) QTimer::singleShot(0, &ConsoleWindow::ReplayNext);
}

void ConsoleWindow::Replay() {
    // What came meanwhile is in the ring too.
    Replayed = true;
    Show(Pool.Output(Channel).Last(OutputRing::MostLines));
}

ConsoleWindow::ConsoleWindow(const QString& title, WorkerPool& pool, std::int32_t channel,
                             Kind kind, std::function<void()> endWorker)
    : QPlainTextEdit(nullptr),
      Pool(pool),
      Channel(channel),
      Shows(kind),
      WorkerPid(pool.Channel(channel).Pid),
      EndWorker(std::move(endWorker)) {
    setWindowTitle(title);
    // Opening 200 consoles must not take the focus from the manager.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_QuitOnClose, false);
    setReadOnly(true);
    setMaximumBlockCount(KeptLines);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    resize(480, 160);
    // Both kinds show what the ring holds, the workers before this one included, then what comes.
    Waiting.emplace_back(this);
    if (Waiting.size() == 1) QTimer::singleShot(0, &ConsoleWindow::ReplayNext);
    Following = Pool.Events.OutputAppended.Connect(
        [this](std::int32_t from, const std::vector<OutputLine>& lines) {
            if (from == Channel && Replayed) Show(lines);
        });
    if (Shows == Kind::WorkersOwn)
        Watching = Pool.Events.ChannelChanged.Connect([this](std::int32_t from) {
            if (from == Channel) Moved();
        });
}

ConsoleWindow::~ConsoleWindow() = default;

void ConsoleWindow::Show(const std::vector<OutputLine>& lines) {
    if (lines.empty()) return;
    // One append for them all: 200 consoles opened at once each show up to a ring's 1000 lines,
    // and an append a line costs the window several times as long.
    QStringList shown;
    shown.reserve(static_cast<qsizetype>(lines.size()));
    for (const OutputLine& line : lines) shown << Shown(line);
    appendPlainText(shown.join('\n'));
}

void ConsoleWindow::Moved() {
    if (WorkerEnded || Pool.Channel(Channel).Pid == WorkerPid) return;
    // The worker has ended: its console goes with it, once the core is done with this event.
    WorkerEnded = true;
    Following.Disconnect();
    Watching.Disconnect();
    QTimer::singleShot(0, this, &QWidget::close);
}

void ConsoleWindow::closeEvent(QCloseEvent* event) {
    Following.Disconnect();
    Watching.Disconnect();
    if (Shows == Kind::WorkersOwn && !WorkerEnded && EndWorker) EndWorker();
    event->accept();
}
