// The manager's main window: four buttons that run the worker pool's commands, and a memo that
// is the pool's log.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "core/WorkerPool.h"

namespace Ui {
class TForm1;
}
class ChannelView;
class ConsoleWindow;
class QPlainTextEdit;
class QPushButton;

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    WorkerPool& Pool() { return *WorkerPoolOfForm; }
    // The console windows of shown workers that are still open.
    QList<ConsoleWindow*> OpenConsoles() const;
    // The Channels window, once Button5 has opened it.
    ChannelView* ChannelsWindow() const;

    // Runs `handler` as every event handler runs: an exception it throws is shown to the
    // operator in a message box, and the program goes on.
    void RunHandler(const std::function<void()>& handler);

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
    class Driver;

    void FitOuterSize();

    std::unique_ptr<Ui::TForm1> Form;
    std::unique_ptr<MemoLog> Log;
    std::unique_ptr<Consoles> ConsoleWindows;
    std::unique_ptr<WorkerPool> WorkerPoolOfForm;
    Driver* PoolDriver = nullptr;
    QPointer<ChannelView> Channels;
    bool OuterSizeSet = false;
};
