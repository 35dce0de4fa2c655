// The Channels window: every channel's worker in a table that follows the pool each time it reads
// the board (once a second), with filters, and stop, start, restart, a rolling restart and
// raise-console on the selected channels; a rolling restart's progress in a bar.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "window/ChannelModel.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QHBoxLayout;
class QProgressBar;
class QPushButton;
class QTableView;
class WatchdogField;

class ChannelView : public QWidget {
    Q_OBJECT
public:
    // Reads `pool`, and asks for its actions through `act`, the one way every front-end acts;
    // `raiseConsole` brings the console of a shown worker to the front.
    ChannelView(std::function<void(const Command&)> act, WorkerPool& pool,
                std::function<void(std::int32_t)> raiseConsole, QWidget* parent = nullptr);

    // Reads the pool now, as the window does each time the pool has read the board while it is
    // shown.
    void Refresh();

    // For tests, and for whoever drives the window from outside.
    QAbstractItemModel* Model() const { return Filter; }
    QTableView* Table() const { return View; }
    QString CountsText() const;
    void SetRangeFilter(const QString& text);
    QString RangeError() const;
    // The rolling restart's bar, and what it says of the last one.
    QProgressBar* RolloutBar() const { return Progress; }
    QString RolloutText() const;
    // The channels of the selected rows, in channel order.
    std::vector<std::int32_t> SelectedChannels() const;

    QAction* StopAction;
    QAction* StartAction;
    QAction* RestartAction;
    // "Restart, a few at a time": a rolling restart of the selected channels, as corvanectl's
    // with its defaults.
    QAction* RollingAction;
    QAction* RaiseAction;
    // Opens a console of each selected channel, for hidden workers too: what its workers wrote.
    QAction* ShowConsoleAction;
    // What opens the console of a channel; set by whoever owns the consoles.
    std::function<void(std::int32_t)> ShowConsole;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // The steps of making the window: its rows of controls, the table, the actions on it.
    QHBoxLayout* CreateFilters();
    QHBoxLayout* CreateRestartControls();
    void CreateTable();
    void CreateActions();
    // Puts the window, frame and all, on the free area of its screen, centred: at its design
    // size where that fits, as large as fits otherwise.
    void FitToScreen();
    void UpdateActions();
    // Shows the rolling restart under way, or how the last one ended.
    void UpdateRollout();
    void RestartAFewAtATime();
    // Hands the watchdog setting the operator chose in its field to the pool; 0 is off.
    void SetWatchdog(int seconds);
    // Asks for `Action` on the selected channels.
    template <class Action>
    void ActOnSelected();
    void RaiseConsoles();
    void ShowConsoles();

    std::function<void(const Command&)> Act;
    WorkerPool& Pool;
    std::function<void(std::int32_t)> RaiseConsole;
    ChannelModel* Rows;
    ChannelFilter* Filter;
    QLabel* Counts;
    QLineEdit* RangeEdit;
    QLabel* RangeHint;
    QComboBox* KindBox;
    QComboBox* StateBox;
    QLineEdit* TextEdit;
    QCheckBox* RestartBox;
    WatchdogField* WatchdogBox;
    QTableView* View;
    QProgressBar* Progress;
    QLabel* RolloutLabel;
    QPushButton* AbortButton;
    Connection Following;
    Connection RolloutFollowed;
    bool Placed = false;       // on its first show
    bool FrameFitted = false;  // again once the window manager's frame is known
};
