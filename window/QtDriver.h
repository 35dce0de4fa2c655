// Runs Driven objects from Qt's event loop: a socket notifier for each descriptor they name and
// one timer for the earliest of their deadlines. After every callback it brings both up to date.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "core/Driven.h"

class QSocketNotifier;
class QTimer;

class QtDriver : public QObject {
public:
    // `guard` runs each callback, so that whatever one throws is shown as a handler's would be.
    QtDriver(std::function<void(const std::function<void()>&)> guard, QObject* parent);
    ~QtDriver() override;

    void Add(Driven& driven);
    // Brings the notifiers and the timer in line with what the driven objects want now; cheap
    // when nothing changed.
    void Sync();
    // The driver's time, which it passes with every call; for whoever acts on the core outside
    // a callback (a button).
    CoreClock::time_point Now() const { return Clock(); }

    // The driver's clock; tests replace it.
    std::function<CoreClock::time_point()> Clock = [] { return CoreClock::now(); };

private:
    struct Run {
        Driven* Target;
        std::uint64_t Generation;
        // A descriptor's number may come back for another process, so a watch is known by all
        // of what it is.
        // Owned by the driver as their parent.
        std::map<std::tuple<int, std::uint64_t, bool>, QSocketNotifier*> Notifiers;
    };
    void Ready(Driven& driven, std::uint64_t token);
    void Due();

    std::function<void(const std::function<void()>&)> Guard;
    std::vector<std::unique_ptr<Run>> Runs;
    QTimer* Timer;
};
