// Timers on the run loop, driven by the manual run-loop clock.
#include "toolkit/Timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace halverd;

namespace {

// Runs timers and plain callbacks on a clock that moves only when a test advances it, so the order
// and time of each tick can be checked exactly. Recorder is the timers' target: a tick notes the
// time and adds a line of name, milliseconds and user info to a log that several recorders can
// share. The fixture owns that log and puts the clock in manual mode around each test.
struct Recorder {
    std::string name;
    std::vector<std::string>* log;
    std::vector<double> ticks;
    // Negative means the recorder does not stop its timer itself.
    int stopAfter = -1;
    void tick(Timer* t) {
        // Adding 0.5 rounds to the nearest millisecond; a sum of intervals can fall just under a
        // whole number, and plain truncation would turn 280 into 279.
        ticks.push_back(RunLoopClock::main().now());
        log->push_back(name + "@" + std::to_string(int(RunLoopClock::main().now() * 1000 + 0.5)) + ":" +
                       std::to_string(t->userInfo().integer() ? *t->userInfo().integer() : -1));
        if (stopAfter >= 0 && int(ticks.size()) >= stopAfter) t->invalidate();
    }
};

class TimerTest : public ::testing::Test {
protected:
    // The expected times count from zero, so each test needs the clock to start there.
    void SetUp() override { RunLoopClock::main().setManual(true); }
    void TearDown() override { RunLoopClock::main().setManual(true); }
    std::vector<std::string> log;
};

TEST_F(TimerTest, FirstTickOneIntervalAfterStartThenEveryInterval) {
    auto r = std::make_shared<Recorder>(Recorder{"a", &log, {}});
    auto timer = Timer::scheduledTimer(0.07, r, &Recorder::tick, Value(5), true);
    // One millisecond short of the interval; the next step reaches 0.07 and gives the first tick.
    RunLoopClock::main().advance(0.069);
    EXPECT_TRUE(r->ticks.empty());
    RunLoopClock::main().advance(0.001);
    // One advance covers three intervals, and each gets its own tick at its own time: 140, 210 and
    // 280.
    RunLoopClock::main().advance(0.21);
    EXPECT_EQ(log, (std::vector<std::string>{"a@70:5", "a@140:5", "a@210:5", "a@280:5"}));
    EXPECT_TRUE(timer->isValid());
    timer->invalidate();
    RunLoopClock::main().advance(1);
    EXPECT_EQ(r->ticks.size(), 4u);
    EXPECT_EQ(RunLoopClock::main().pendingCount(), 0u);
}

TEST_F(TimerTest, TimersFireInTimeOrderAndTiesInScheduleOrder) {
    auto a = std::make_shared<Recorder>(Recorder{"a", &log, {}});
    auto b = std::make_shared<Recorder>(Recorder{"b", &log, {}});
    auto c = std::make_shared<Recorder>(Recorder{"c", &log, {}});
    auto ta = Timer::scheduledTimer(0.05, a, &Recorder::tick, Value(1), true);
    auto tb = Timer::scheduledTimer(0.07, b, &Recorder::tick, Value(2), false);
    auto tc = Timer::scheduledTimer(0.1, c, &Recorder::tick, Value(3), false);
    RunLoopClock::main().advance(0.15);
    // At 100 two ticks fall together. c was scheduled for that time at the start, a only after its
    // tick at 50, so c goes first.
    EXPECT_EQ(log, (std::vector<std::string>{"a@50:1", "b@70:2", "c@100:3", "a@100:1", "a@150:1"}));
    EXPECT_FALSE(tb->isValid()) << "a one-shot timer ends after its tick";
    ta->invalidate();
}

TEST_F(TimerTest, ScheduledTimerKeepsItsTargetUntilInvalidated) {
    auto r = std::make_shared<Recorder>(Recorder{"a", &log, {}});
    r->stopAfter = 2;
    std::weak_ptr<Recorder> watch = r;
    std::weak_ptr<Timer> timerWatch;
    {
        auto timer = Timer::scheduledTimer(0.05, r, &Recorder::tick, Value(), true);
        timerWatch = timer;
    }
    // Drops the test's own reference, leaving the weak pointers to show who else holds the target.
    r.reset();
    ASSERT_FALSE(watch.expired()) << "the run loop keeps the timer and the timer its target";
    RunLoopClock::main().advance(0.05);
    EXPECT_FALSE(watch.expired());
    RunLoopClock::main().advance(0.05);  // the second tick invalidates from inside the tick
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(timerWatch.expired());
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(TimerTest, CallbacksScheduledDuringAnAdvanceFireInTheSameAdvance) {
    std::vector<double> seen;
    auto& clock = RunLoopClock::main();
    clock.schedule(0.1, [&] {
        seen.push_back(clock.now());
        // The time passed to schedule is absolute, so a delay is added to the current time.
        clock.schedule(clock.now() + 0.05, [&] { seen.push_back(clock.now()); });
    });
    // Were the cancel to fail, a -1 would appear between the two times.
    auto id = clock.schedule(0.12, [&] { seen.push_back(-1); });
    clock.cancel(id);
    clock.advance(0.2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_DOUBLE_EQ(seen[0], 0.1);
    // 0.1 + 0.05 is not exactly 0.15 in binary, hence the tolerance.
    EXPECT_NEAR(seen[1], 0.15, 1e-12);
    // The clock ends at the full 0.2, not at the last callback.
    EXPECT_DOUBLE_EQ(clock.now(), 0.2);
}

}  // namespace
