#include "window/ConsoleWindow.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QSocketNotifier>

#include "platform/process.h"

namespace {
// A worker writes a line a second for as long as it runs; the window keeps the latest ones.
constexpr int KeptLines = 2000;
}  // namespace

ConsoleWindow::ConsoleWindow(const QString& title, platform::UniqueFd output,
                             std::function<void()> endWorker)
    : QPlainTextEdit(nullptr),
      Output(std::move(output)),
      Notifier(
          new QSocketNotifier(static_cast<qintptr>(Output.Get()), QSocketNotifier::Read, this)),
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
    connect(Notifier, &QSocketNotifier::activated, this, &ConsoleWindow::ReadOutput);
}

ConsoleWindow::~ConsoleWindow() = default;

void ConsoleWindow::ReadOutput() {
    char chunk[4096];
    std::size_t got = 0;
    if (platform::ReadSome(Output.Get(), chunk, sizeof chunk, got)) return;  // nothing there yet
    if (got == 0) {
        // The worker has ended: its console goes with it.
        OutputEnded = true;
        Notifier->setEnabled(false);
        if (!Partial.isEmpty()) appendPlainText(QString::fromLocal8Bit(Partial));
        close();
        return;
    }
    Partial.append(chunk, static_cast<qsizetype>(got));
    qsizetype end;
    while ((end = Partial.indexOf('\n')) >= 0) {
        appendPlainText(QString::fromLocal8Bit(Partial.left(end)));
        Partial.remove(0, end + 1);
    }
}

void ConsoleWindow::closeEvent(QCloseEvent* event) {
    if (!OutputEnded && EndWorker) EndWorker();
    event->accept();
}
