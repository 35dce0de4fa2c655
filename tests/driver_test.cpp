// The two drivers of the core, the poll loop (the windowless manager's) and QtDriver (the
// window's), held to the one contract of core/Driven.h with scripted objects in their place:
// the time passed is the driver's clock's, a descriptor replaced in the callback for it is
// followed, a deadline is taken as it is now, and a watch dropped in a turn is not called.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/Driven.h"
#include "core/PollLoop.h"
#include "platform/pipe.h"
#include "support/TestSupport.h"
#ifdef CORVANE_QT_DRIVER
#include <QCoreApplication>
#include <QTimer>

#include "window/QtDriver.h"
#endif

using namespace testing_support;

namespace {

using Clock = std::function<CoreClock::time_point()>;

// A pipe whose read end a Script watches; Poke makes it ready until it is read.
struct Pipe {
    Pipe() {
        std::error_code error;
        auto made = platform::MakePipe(true, error);
        EXPECT_FALSE(error) << error.message();
        ReadEnd = std::move(made.ReadEnd);
        WriteEnd = std::move(made.WriteEnd);
    }
    void Poke() const { EXPECT_EQ(::write(WriteEnd.Get(), "x", 1), 1); }
    void Drain() const {
        char buffer[64];
        while (::read(ReadEnd.Get(), buffer, sizeof buffer) > 0) {
        }
    }
    platform::UniqueFd ReadEnd, WriteEnd;
};

// A Driven whose watches and deadline the test sets, and which records every call it gets.
class Script : public Driven {
public:
    struct Call {
        std::uint64_t Token;  // 0 for OnTimer
        CoreClock::time_point Now;
    };
    std::vector<Watch> Watches() const override { return List; }
    std::uint64_t WatchGeneration() const override { return Generation; }
    std::optional<CoreClock::time_point> Deadline() const override { return Due; }
    void OnReady(std::uint64_t token, CoreClock::time_point now) override {
        const bool watched = std::any_of(List.begin(), List.end(),
                                         [&](const Watch& watch) { return watch.Token == token; });
        if (!watched) Stale.push_back(token);
        Readies.push_back({token, now});
        if (React) React(token, now);
    }
    // What was due is done: the deadline is gone unless OnDue sets the next.
    void OnTimer(CoreClock::time_point now) override {
        Timers.push_back({0, now});
        Due.reset();
        if (OnDue) OnDue(now);
    }

    void SetWatches(std::vector<Watch> watches) {
        List = std::move(watches);
        ++Generation;
    }
    // Watches `pipe`'s read end alone, with `token`.
    void WatchOnly(const Pipe& pipe, std::uint64_t token) {
        SetWatches({{pipe.ReadEnd.Get(), token}});
    }

    std::optional<CoreClock::time_point> Due;
    std::function<void(std::uint64_t, CoreClock::time_point)> React;
    std::function<void(CoreClock::time_point)> OnDue;
    std::vector<Call> Readies, Timers;
    std::vector<std::uint64_t> Stale;  // tokens it was called with while not watching them

private:
    std::vector<Watch> List;
    std::uint64_t Generation = 0;
};

// A driver as a test runs it: the objects it drives, its clock, and turns until a condition.
class Driver {
public:
    virtual ~Driver() = default;
    virtual void Add(Driven& driven) = 0;
    virtual void SetClock(Clock clock) = 0;
    // What a front-end does after acting on the core outside a callback.
    virtual void Changed() = 0;
    // Runs turns until `done` holds or `bound` has passed by the machine's clock, whatever
    // the driver's.
    virtual bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) = 0;
};

class PollDriver : public Driver {
public:
    void Add(Driven& driven) override { Loop.Add(driven); }
    void SetClock(Clock clock) override { Loop.Clock = std::move(clock); }
    void Changed() override {}
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) override {
        const auto until = CoreClock::now() + bound;
        while (!done()) {
            const auto left = until - CoreClock::now();
            if (left <= CoreClock::duration::zero()) return false;
            // The limit is in the loop's time; a turn is cut short at a tenth of a second.
            EXPECT_FALSE(Loop.RunOnce(Loop.Clock() + std::min<CoreClock::duration>(left, 100ms)));
        }
        return true;
    }

private:
    PollLoop Loop;
};

#ifdef CORVANE_QT_DRIVER
class QtLoopDriver : public Driver {
public:
    QtLoopDriver() { Tick.start(20); }  // so that each wait for events ends now and then
    void Add(Driven& driven) override { Qt.Add(driven); }
    void SetClock(Clock clock) override {
        Qt.Clock = std::move(clock);
        Qt.Sync();
    }
    void Changed() override { Qt.Sync(); }
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) override {
        const auto until = CoreClock::now() + bound;
        while (!done()) {
            if (CoreClock::now() >= until) return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

private:
    QtDriver Qt{[](const std::function<void()>& callback) { callback(); }, nullptr};
    QTimer Tick;
};
#endif

struct DriverKind {
    const char* Name;
    std::function<std::unique_ptr<Driver>()> Make;
};
void PrintTo(const DriverKind& kind, std::ostream* os) { *os << kind.Name; }

class DriverTest : public ::testing::TestWithParam<DriverKind> {
protected:
    std::unique_ptr<Driver> driver = GetParam().Make();
    // A driver's time of its own, far from the machine's: an hour behind it.
    CoreClock::time_point time = CoreClock::now() - std::chrono::hours(1);
    void UseTestClock() {
        driver->SetClock([this] { return time; });
    }
    // Makes `pipe` ready, then runs turns until `done` holds (bounded).
    bool Poked(const Pipe& pipe, const std::function<bool()>& done) {
        pipe.Poke();
        return driver->RunUntil(done, 20s);
    }
};

// Every call is given the driver's time; a deadline is due by that clock, not the machine's
// (by which it passed long ago), and one passed already by it runs at the next turn.
TEST_P(DriverTest, TheTimeGivenIsTheDriversClock) {
    UseTestClock();
    Pipe pipe;
    Script script;
    script.WatchOnly(pipe, 1);
    script.React = [&](std::uint64_t, CoreClock::time_point) { pipe.Drain(); };
    script.Due = time + std::chrono::seconds(10);
    driver->Add(script);

    ASSERT_TRUE(Poked(pipe, [&] { return script.Readies.size() == 1; }));
    EXPECT_EQ(script.Readies[0].Now, time);
    ASSERT_TRUE(Poked(pipe, [&] { return script.Readies.size() == 2; }));
    EXPECT_TRUE(script.Timers.empty());

    time += std::chrono::seconds(10);
    ASSERT_TRUE(Poked(pipe, [&] { return !script.Timers.empty(); }));
    EXPECT_EQ(script.Timers[0].Now, time);

    // Due a second before the driver's now: run at once, however long the wait before.
    script.Due = time - std::chrono::seconds(1);
    driver->Changed();
    ASSERT_TRUE(driver->RunUntil([&] { return script.Timers.size() == 2; }, 20s));
    EXPECT_EQ(script.Timers[1].Now, time);
    EXPECT_TRUE(script.Stale.empty());
}

// The callback for a descriptor closes it and watches a new one in its place (most often of the
// same number, under a new token), again and again: each new one is followed, and the old
// tokens are never called again.
TEST_P(DriverTest, ADescriptorReplacedInItsOwnCallbackIsFollowed) {
    auto pipe = std::make_unique<Pipe>();
    Script script;
    script.WatchOnly(*pipe, 1);
    script.React = [&](std::uint64_t token, CoreClock::time_point) {
        pipe.reset();
        pipe = std::make_unique<Pipe>();
        pipe->Poke();
        script.WatchOnly(*pipe, token + 1);
    };
    driver->Add(script);
    ASSERT_TRUE(Poked(*pipe, [&] { return script.Readies.size() >= 20; }));
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(script.Readies[i].Token, i + 1) << i;
    EXPECT_TRUE(script.Stale.empty()) << script.Stale.front();
}

// A deadline is taken as it stands after each call: brought forward from an hour away it runs
// at once, put back it does not run at its old time, and taken away it does not run at all.
TEST_P(DriverTest, ADeadlineThatMovesIsTakenAsItIsNow) {
    Pipe pipe;
    Script script;
    script.WatchOnly(pipe, 1);
    script.Due = CoreClock::now() + std::chrono::hours(1);
    script.React = [&](std::uint64_t, CoreClock::time_point now) {
        pipe.Drain();
        script.Due = now;
    };
    driver->Add(script);
    pipe.Poke();
    // With the hour's wait kept, it would not come within the bound.
    ASSERT_TRUE(driver->RunUntil([&] { return !script.Timers.empty(); }, 20s));

    UseTestClock();
    script.Timers.clear();
    script.Due = time + std::chrono::seconds(1);
    script.React = [&](std::uint64_t, CoreClock::time_point now) {
        pipe.Drain();
        script.Due = now + std::chrono::hours(1);
    };
    driver->Changed();
    ASSERT_TRUE(Poked(pipe, [&] { return script.Readies.size() == 2; }));
    time += std::chrono::seconds(2);
    script.React = [&](std::uint64_t, CoreClock::time_point) { pipe.Drain(); };
    ASSERT_TRUE(Poked(pipe, [&] { return script.Readies.size() == 3; }));
    EXPECT_TRUE(script.Timers.empty());
    time += std::chrono::hours(1);
    ASSERT_TRUE(Poked(pipe, [&] { return !script.Timers.empty(); }));
    EXPECT_EQ(script.Timers[0].Now, time);

    // Each run sets the next, an hour on: it runs again only once that has come.
    script.OnDue = [&](CoreClock::time_point now) { script.Due = now + std::chrono::hours(1); };
    script.Due = time;
    driver->Changed();
    ASSERT_TRUE(driver->RunUntil([&] { return script.Timers.size() == 2; }, 20s));
    ASSERT_TRUE(Poked(pipe, [&] { return script.Readies.size() == 5; }));
    EXPECT_EQ(script.Timers.size(), 2u);
    time += std::chrono::hours(1);
    ASSERT_TRUE(Poked(pipe, [&] { return script.Timers.size() == 3; }));
    EXPECT_EQ(script.Timers[2].Now, time);
    EXPECT_TRUE(script.Stale.empty());
}

// In one turn with two objects ready, the first one's callback drops the other's watch and
// closes its descriptor, and adds one of its own: the other is not called for what it no longer
// watches, and the new one is watched from then on.
TEST_P(DriverTest, AWatchListChangedInATurnIsTheOneUsed) {
    Pipe first, second, added;
    Script one, other;
    one.WatchOnly(first, 1);
    other.WatchOnly(second, 2);
    one.React = [&](std::uint64_t token, CoreClock::time_point) {
        if (token == 3) added.Drain();
        if (token != 1) return;
        first.Drain();
        other.SetWatches({});
        second.ReadEnd.Reset();
        added.Poke();
        one.SetWatches({{first.ReadEnd.Get(), 1}, {added.ReadEnd.Get(), 3}});
    };
    driver->Add(one);
    driver->Add(other);
    first.Poke();
    ASSERT_TRUE(Poked(second, [&] { return one.Readies.size() == 2; }));
    EXPECT_EQ(one.Readies[1].Token, 3u);
    EXPECT_TRUE(other.Readies.empty()) << other.Readies.front().Token;
    EXPECT_TRUE(one.Stale.empty());

    // The first's callback drops its own other watch as well: it is not called for it again.
    one.React = [&](std::uint64_t, CoreClock::time_point) {
        first.Drain();
        one.SetWatches({{first.ReadEnd.Get(), 1}});
    };
    first.Poke();
    ASSERT_TRUE(Poked(added, [&] { return one.Readies.size() >= 3; }));
    ASSERT_TRUE(Poked(first, [&] { return one.Readies.size() >= 4; }));
    EXPECT_TRUE(one.Stale.empty()) << one.Stale.front();
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, DriverTest,
    ::testing::Values(DriverKind{"PollLoop", [] { return std::make_unique<PollDriver>(); }}
#ifdef CORVANE_QT_DRIVER
                      ,
                      DriverKind{"QtDriver", [] { return std::make_unique<QtLoopDriver>(); }}
#endif
                      ),
    [](const auto& row) { return std::string(row.param.Name); });

}  // namespace

int main(int argc, char** argv) {
#ifdef CORVANE_QT_DRIVER
    QCoreApplication application(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
