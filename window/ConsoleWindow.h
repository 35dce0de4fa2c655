// A console window of one channel: shows what its workers have written, with the manager's
// marks between them, from what the manager's ring holds on, as it comes. One opened for a shown
// worker ("Create Process(Show Console)") is that worker's console: closing it ends the worker,
// and the worker's end closes it. One the operator opened with "Show console" follows the
// channel across its workers; closing it only hides it.
#pragma once

#include <QPlainTextEdit>
#include <functional>

#include "core/WorkerPool.h"

class ConsoleWindow : public QPlainTextEdit {
    Q_OBJECT
public:
    enum class Kind {
        WorkersOwn,  // the console of the worker running now: goes with it
        OnDemand,    // opened by the operator: follows the channel across its workers
    };

    // A window of its own, beside the manager's, like a console, titled `title`. `endWorker`:
    // what closing the console of a worker does.
    ConsoleWindow(const QString& title, WorkerPool& pool, std::int32_t channel, Kind kind,
                  std::function<void()> endWorker = {});
    ~ConsoleWindow() override;

    QString Text() const { return toPlainText(); }
    Kind Type() const { return Shows; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Shows what the ring holds, once, when its turn in the queue of consoles comes.
    void Replay();
    static void ReplayNext();
    void Show(const std::vector<OutputLine>& lines);
    // The channel moved: the console of a worker goes with its worker.
    void Moved();

    WorkerPool& Pool;
    std::int32_t Channel;
    Kind Shows;
    int WorkerPid;  // the worker whose console this is
    std::function<void()> EndWorker;
    bool WorkerEnded = false;
    bool Replayed = false;  // the ring has been shown: lines that come are shown as they come
    Connection Following;
    Connection Watching;
};
