/*
 * Turns what each driven object wants into Qt events, and Qt events back into calls on it. Sync
 * compares the wishes with the notifiers and the timer; Ready and Due pass an event on through the
 * guard, then run Sync again, since a callback may change either.
 */
#include "window/QtDriver.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <optional>

QtDriver::QtDriver(std::function<void(const std::function<void()>&)> guard, QObject* parent)
    : QObject(parent), Guard(std::move(guard)), Timer(new QTimer(this)) {
    Timer->setSingleShot(true);
    connect(Timer, &QTimer::timeout, this, &QtDriver::Due);
}

QtDriver::~QtDriver() = default;

void QtDriver::Add(Driven& driven) {
    // The all-ones generation differs from a target's first one, so the Sync below builds its
    // notifiers. Only the pointer is kept: the object must outlive its use here.
    Runs.push_back(std::make_unique<Run>(Run{&driven, ~std::uint64_t{0}, {}}));
    Sync();
}

void QtDriver::Sync() {
    std::optional<CoreClock::time_point> next;
    for (auto& run : Runs) {
        if (run->Target->WatchGeneration() != run->Generation) {
            run->Generation = run->Target->WatchGeneration();
            decltype(run->Notifiers) kept;
            for (const Watch& watch : run->Target->Watches()) {
                const auto key = std::make_tuple(watch.Fd, watch.Token, watch.ForWriting);
                if (auto found = run->Notifiers.find(key); found != run->Notifiers.end()) {
                    kept[key] = found->second;
                    // Taken out of the old map, so that what remains there after the loop is no
                    // longer wanted.
                    run->Notifiers.erase(found);
                    continue;
                }
                auto* notifier = new QSocketNotifier(
                    watch.Fd, watch.ForWriting ? QSocketNotifier::Write : QSocketNotifier::Read,
                    this);
                Driven* driven = run->Target;
                const std::uint64_t token = watch.Token;
                connect(notifier, &QSocketNotifier::activated, this,
                        [this, driven, token] { Ready(*driven, token); });
                kept[key] = notifier;
            }
            // The one whose signal is being handled may be among these: it goes later.
            for (auto& [key, notifier] : run->Notifiers) {
                notifier->setEnabled(false);
                notifier->deleteLater();
            }
            run->Notifiers = std::move(kept);
        }
        if (const auto due = run->Target->Deadline()) next = next ? std::min(*next, *due) : due;
    }
    if (!next) {
        Timer->stop();
        return;
    }
    // Rounded up: with 0.4 ms left, 0 would wake Due before the deadline, with nothing to run.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock());
    // An overdue deadline gives 0; one past a day wakes early, and Sync sets the timer again.
    Timer->start(static_cast<int>(std::clamp<long long>(left.count(), 0, 24 * 3600 * 1000)));
}

void QtDriver::Ready(Driven& driven, std::uint64_t token) {
    Guard([&] { driven.OnReady(token, Clock()); });
    Sync();
}

void QtDriver::Due() {
    const auto now = Clock();
    for (auto& run : Runs)
        if (const auto due = run->Target->Deadline(); due && *due <= now)
            Guard([&] { run->Target->OnTimer(now); });
    Sync();
}
