// A console window of one shown worker: shows its output as it comes, and ends the worker
// when the operator closes it.
#pragma once

#include <QPlainTextEdit>
#include <functional>

#include "core/ConsoleOutput.h"

class QSocketNotifier;

class ConsoleWindow : public QPlainTextEdit {
    Q_OBJECT
public:
    // A window of its own, beside the manager's, like a console. Shows the worker's `output`;
    // `endWorker` is called when the operator closes the window while the worker still writes
    // to it.
    ConsoleWindow(const QString& title, ConsoleOutput output, std::function<void()> endWorker);
    ~ConsoleWindow() override;

    QString Text() const { return toPlainText(); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void ReadOutput();

    ConsoleOutput Output;
    QSocketNotifier* Notifier;
    std::function<void()> EndWorker;
    std::string Partial;
    bool OutputEnded = false;
};
