/*
 * Tests the adaptive interval of Scheduler and the burst budget of CleanupScheduler, either by
 * calling their protected tick slots directly or by letting their timers run while the event loop
 * spins. Probe exposes the QTimer's integer interval so it can be compared with the float interval
 * the scheduler tracks. Direct ticks give exact, repeatable steps; the timer-driven tests only
 * wait, with a ten-second limit, for ticks or a queued start to arrive.
 */
#include "core/scancache/cleanupscheduler.h"
#include "core/scancache/scheduler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <climits>
#include <cmath>
#include <functional>
#include <thread>

using vrk::core::CleanupScheduler;
using vrk::core::Scheduler;

namespace {

// Reaches the timer and the tick slots the classes keep protected.
template <class Base>
class Probe : public Base
{
public:
    using Base::Base;
    int timerInterval() const { return this->m_timer.interval(); }
};

void tick(Scheduler &s)
{
    // A direct connection runs the slot at once on this thread, so its effects can be checked on
    // the next line; the slot is found by name, and the returned success flag is ignored.
    QMetaObject::invokeMethod(&s, "internal_timeout_slot", Qt::DirectConnection);
}

void cleanupTick(CleanupScheduler &s)
{
    QMetaObject::invokeMethod(&s, "cleanup_internal_timeout_slot", Qt::DirectConnection);
}

// Runs the event loop until done() or ten seconds have passed.
bool spinUntil(const std::function<bool()> &done)
{
    // The ten-second limit keeps a timer that never fires from hanging the run; done() is asked
    // once more so the result reflects the state after the last events.
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// With factor 0.5 an increase multiplies by 1.5 and a decrease divides by it: 100→150→225, then
// capped at 250, then 166.67→111.11, then floored at 100. The expected 110 means the default
// factor adds 10%; factor 1 doubles 110 to 220.
TEST(SchedulerTest, IntervalGrowsAndShrinksWithinItsBounds)
{
    struct Step
    {
        const char *what;
        std::function<void(Scheduler &)> act;
        float interval;
    };
    const Step steps[] = {
        {"increase", [](Scheduler &s) { s.increaseInterval(); }, 150},
        {"increase", [](Scheduler &s) { s.increaseInterval(); }, 225},
        {"increase past the maximum", [](Scheduler &s) { s.increaseInterval(); }, 250},
        {"decrease by the same step", [](Scheduler &s) { s.decreaseInterval(); }, 250 / 1.5f},
        {"decrease", [](Scheduler &s) { s.decreaseInterval(); }, 250 / 1.5f / 1.5f},
        {"decrease stops at the initial interval", [](Scheduler &s) { s.decreaseInterval(); }, 100},
        {"default factor", [](Scheduler &s) { s.increaseIntervalWithFactor(); }, 110},
        {"factor 1", [](Scheduler &s) { s.increaseIntervalWithFactor(1.0f); }, 220},
        {"negative factor changes nothing", [](Scheduler &s) { s.increaseIntervalWithFactor(-0.9f); }, 220},
        {"NaN factor changes nothing", [](Scheduler &s) { s.increaseIntervalWithFactor(NAN); }, 220},
        {"huge factor stops at the maximum", [](Scheduler &s) { s.increaseIntervalWithFactor(1e38f); }, 250},
        {"reset", [](Scheduler &s) { s.resetAndStart(); }, 100},
    };
    Probe<Scheduler> scheduler(100, 250, 0.5f);
    scheduler.start();
    for (const Step &step : steps) {
        step.act(scheduler);
        // The interval is a float and the divisions by 1.5 are inexact, hence the tolerance.
        EXPECT_NEAR(scheduler.interval(), step.interval, 0.01) << step.what;
    }
    EXPECT_TRUE(scheduler.isActive());
    EXPECT_EQ(scheduler.timerInterval(), 100);
}

// An interval up against the largest int still starts the timer with a
// positive one.
TEST(SchedulerTest, IntervalNeverPassesTheLargestInt)
{
    // Forty increases of ×4 pass INT_MAX many times over; as a float INT_MAX rounds up to 2^31,
    // one past the largest int, so the timer getting exactly INT_MAX shows the conversion stays in
    // range.
    Probe<Scheduler> scheduler(1000, INT_MAX, 3.0f);
    for (int i = 0; i < 40; ++i)
        scheduler.increaseInterval();
    scheduler.start();
    EXPECT_EQ(scheduler.timerInterval(), INT_MAX);
    scheduler.stop();
    EXPECT_FALSE(scheduler.isActive());
}

TEST(SchedulerTest, TickSignalsThenShrinksAndStartsAgain)
{
    // Factor 1 doubles the interval, 100→200→400, so the tick should emit at 400, then halve it to
    // 200 and restart the timer at 200.
    Probe<Scheduler> scheduler(100, 1000, 1.0f);
    scheduler.increaseInterval();
    scheduler.increaseInterval();
    int timeouts = 0;
    float intervalSeen = 0;
    QObject::connect(&scheduler, &Scheduler::timeout, [&] {
        ++timeouts;
        intervalSeen = scheduler.interval();
    });
    tick(scheduler);
    EXPECT_EQ(timeouts, 1);
    EXPECT_FLOAT_EQ(intervalSeen, 400);   // signalled before shrinking
    EXPECT_FLOAT_EQ(scheduler.interval(), 200);
    EXPECT_TRUE(scheduler.isActive());
    EXPECT_EQ(scheduler.timerInterval(), 200);
}

// Both kinds tick on their own timer, each through its own tick slot.
TEST(SchedulerTest, TimerDrivesTheTicks)
{
    Scheduler plain(1, 1, 0);
    CleanupScheduler cleanup(1, 1, 0, 0, 0, 0);
    int plainTicks = 0;
    int cleanupTicks = 0;
    int plainSignalsOfCleanup = 0;
    QObject::connect(&plain, &Scheduler::timeout, [&] { ++plainTicks; });
    // QOverload picks the timeout(bool&) signal out of the two named timeout; setting finished
    // ends each burst after one emission.
    QObject::connect(&cleanup, QOverload<bool &>::of(&CleanupScheduler::timeout), [&](bool &finished) {
        ++cleanupTicks;
        finished = true;
    });
    // The inherited plain timeout is watched on the cleanup object and expected never to fire,
    // since its tick goes through its own slot.
    QObject::connect(&cleanup, QOverload<>::of(&Scheduler::timeout), [&] { ++plainSignalsOfCleanup; });
    plain.start();
    cleanup.start();
    EXPECT_TRUE(spinUntil([&] { return plainTicks >= 3 && cleanupTicks >= 3; }));
    EXPECT_EQ(plainSignalsOfCleanup, 0);
}

TEST(SchedulerTest, StartSignalFromAnotherThreadStartsTheTimerHere)
{
    Scheduler scheduler(50, 50, 0);
    // The signal is emitted on another thread, so the start reaches the scheduler only when this
    // thread's event loop runs.
    std::thread other([&] { emit scheduler.start_signal(); });
    other.join();
    EXPECT_FALSE(scheduler.isActive());   // queued to the owner's thread
    EXPECT_TRUE(spinUntil([&] { return scheduler.isActive(); }));
}

// The burst budget follows the clean-up: longer while it runs out of time,
// shorter once it finishes early, always within its bounds.
TEST(CleanupSchedulerTest, BurstBudgetFollowsTheWork)
{
    struct Tick
    {
        bool finishes;
        float budgetAfter;
    };
    const Tick ticks[] = {
        {false, 15}, {false, 25}, {false, 30}, {false, 30},   // grows to maxBurst
        {true, 20},  {true, 10},  {true, 5},   {true, 5},     // shrinks to minBurst
    };
    // The budget starts at minBurst 5 and moves 10 per tick: unfinished ticks go 15, 25, then
    // capped at maxBurst 30; finished ticks go 20, 10, then floored at 5.
    CleanupScheduler scheduler(100, 1000, 1.0f, 5, 30, 10);
    ASSERT_FLOAT_EQ(scheduler.burst(), 5);
    // Factor 1 raises the interval to 200, so the last check can show the ticks shrank it back to
    // 100.
    scheduler.increaseInterval();
    bool finishes = false;
    int emissions = 0;
    QObject::connect(&scheduler, QOverload<bool &>::of(&CleanupScheduler::timeout), [&](bool &finished) {
        ++emissions;
        finished = finishes;
    });
    for (const Tick &t : ticks) {
        // Read before the tick, since the tick changes the budget.
        const float budget = scheduler.burst();
        finishes = t.finishes;
        emissions = 0;
        QElapsedTimer clock;
        clock.start();
        cleanupTick(scheduler);
        if (t.finishes) {
            EXPECT_EQ(emissions, 1);
        } else {
            // Emitted again and again until the budget was spent.
            EXPECT_GT(clock.elapsed(), qint64(budget));
        }
        EXPECT_FLOAT_EQ(scheduler.burst(), t.budgetAfter);
        EXPECT_TRUE(scheduler.isActive());
    }
    // Every tick shrank the interval, down to the initial one.
    EXPECT_FLOAT_EQ(scheduler.interval(), 100);
}

} // namespace
