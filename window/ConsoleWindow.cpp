#include "window/ConsoleWindow.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QSocketNotifier>

namespace {
// A worker writes a line a second for as long as it runs; the window keeps the latest ones.
constexpr int KeptLines = 2000;
}  // namespace

ConsoleWindow::ConsoleWindow(const QString& title, ConsoleOutput output,
                             std::function<void()> endWorker)
    : QPlainTextEdit(nullptr),
      Output(std::move(output)),
      Notifier(new QSocketNotifier(static_cast<qintptr>(Output.Fd()), QSocketNotifier::Read, this)),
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
    std::error_code error;
    const auto read = Output.ReadInto(Partial, error);
    if (read == ConsoleOutput::Read::NothingYet) return;
    if (read == ConsoleOutput::Read::Ended) {
        // The worker has ended: its console goes with it.
        OutputEnded = true;
        Notifier->setEnabled(false);
        if (!Partial.empty()) appendPlainText(QString::fromLocal8Bit(Partial));
        if (error)
            appendPlainText(tr("(cannot read the worker's output: %1)")
                                .arg(QString::fromLocal8Bit(error.message())));
        close();
        return;
    }
    std::string::size_type end;
    while ((end = Partial.find('\n')) != std::string::npos) {
        appendPlainText(QString::fromLocal8Bit(Partial.data(), static_cast<qsizetype>(end)));
        Partial.erase(0, end + 1);
    }
}

void ConsoleWindow::closeEvent(QCloseEvent* event) {
    if (!OutputEnded && EndWorker) EndWorker();
    event->accept();
}
