// The manager's main window: the four buttons that run the pool's commands, a fifth for the
// Channels window, and a memo that is the pool's log.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "core/LogHistory.h"
#include "core/ManagerOptions.h"
#include "core/WorkerPool.h"

namespace Ui {
class TForm1;
}
class ChannelView;
class ConsoleWindow;
class QPlainTextEdit;
class QPushButton;
class QtDriver;

class TForm1 : public QWidget {
    Q_OBJECT
public:
    // Workers start in `workerFolder`, where ./ChildProcess/Lintack is; empty: the current one.
    // `options`: the board, the restart policy and the watchdog the command line gave.
    explicit TForm1(QWidget* parent = nullptr, const std::string& workerFolder = {},
                    const ManagerOptions& options = {});
    ~TForm1() override;

    WorkerPool& Pool() { return *WorkerPoolOfForm; }
    // The log's lines as the control socket serves them.
    LogHistory& History() { return *Kept; }
    // Runs `driven` from the window's event loop, beside the pool.
    void Drive(Driven& driven);
    // The console windows of shown workers that are still open.
    QList<ConsoleWindow*> OpenConsoles() const;
    // The Channels window, once Button5 has opened it.
    ChannelView* ChannelsWindow() const;

    // Runs `handler` as every event handler runs: an exception it throws is shown to the
    // operator in a message box, and the program goes on.
    void RunHandler(const std::function<void()>& handler);
    // Carries out `command` through the pool, showing a refusal as a handler's exception.
    void Act(const Command& command);

    QPushButton* Button2;
    QPushButton* Button3;
    QPushButton* Button4;
    QPlainTextEdit* Memo1;
    QPushButton* Button1;
    // Beside the four: opens the Channels window.
    QPushButton* Button5;

public slots:
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button1Click();
    void FormCloseQuery(bool& CanClose);
    void Button5Click();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    class MemoLog;
    class Consoles;

    // The steps of making the window.
    void SetUpForm();
    void MakePool(const std::string& workerFolder, const ManagerOptions& options);
    void ConnectButtons();
    void TellBoardProblem();
    void DriveThePool();

    void FitOuterSize();

    std::unique_ptr<Ui::TForm1> Form;
    std::unique_ptr<MemoLog> Log;
    std::unique_ptr<LogHistory> Kept;
    std::unique_ptr<Consoles> ConsoleWindows;
    std::unique_ptr<WorkerPool> WorkerPoolOfForm;
    QtDriver* Driver = nullptr;
    Connection PoolChanged;
    Connection KillDone;
    // Asked to close: the kill it asked for is under way, and the window goes once it is done.
    bool Closing = false;
    QPointer<ChannelView> ChannelWindow;
    bool OuterSizeSet = false;
};
