#pragma once
// Timers on the main run loop, and the run-loop clock that drives them.
//
// The clock keeps the time of the main run loop in seconds and fires what is due in the order in
// which it falls due (ties in the order of scheduling). In the program the clock follows a
// monotonic clock and is driven by one QTimer; tests switch it to manual mode and move it with
// advance(), which fires everything that falls due in between, in order, with now() reading the
// due time of the callback being run.

#include "core/Value.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

class QTimer;

namespace halverd {

class RunLoopClock {
public:
    using Callback = std::function<void()>;
    using Id = uint64_t;

    // The clock of the main run loop.
    static RunLoopClock& main();

    // Seconds since the clock started (manual mode: since it was switched to manual mode).
    double now() const;

    // Runs the callback once, at the given time of this clock (at once, on the next turn of the
    // run loop or the next advance(), when that time has passed). The id cancels it.
    Id schedule(double dueTime, Callback callback);
    void cancel(Id id);
    bool isScheduled(Id id) const { return entries_.count(id) != 0; }
    size_t pendingCount() const { return entries_.size(); }

    // Manual mode (tests): the time stands still until advance() moves it; nothing fires by itself.
    // Switching discards whatever is scheduled and starts the time at 0.
    void setManual(bool manual);
    bool isManual() const { return manual_; }
    // Moves the time forward by `seconds`, firing, in order, every callback that falls due up to
    // the new time, including those scheduled by the callbacks themselves. Manual mode only.
    void advance(double seconds);

    RunLoopClock(const RunLoopClock&) = delete;
    RunLoopClock& operator=(const RunLoopClock&) = delete;

private:
    RunLoopClock();
    ~RunLoopClock();
    void fireDue(double upTo);
    void rearm();
    double realNow() const;

    struct Entry {
        double due;
        Callback callback;
    };
    // Ordered by (due time, id): the id grows with every schedule, so ties keep their order.
    std::map<std::pair<double, Id>, Id> order_;
    std::map<Id, Entry> entries_;
    Id nextId_ = 1;
    bool manual_ = false;
    double manualNow_ = 0;
    QTimer* qtimer_ = nullptr;
};

// A repeating (or one-shot) timer scheduled on the main run loop. Its first tick comes one
// interval after it is scheduled. A scheduled timer is kept by the run loop, and it keeps its
// target alive, until it is invalidated (a one-shot timer invalidates itself after its tick).
class Timer : public std::enable_shared_from_this<Timer> {
public:
    template <typename Target>
    static std::shared_ptr<Timer> scheduledTimer(double interval, std::shared_ptr<Target> target,
                                                 void (Target::*selector)(Timer*), Value userInfo, bool repeats) {
        Target* raw = target.get();
        auto timer = std::shared_ptr<Timer>(new Timer(interval, std::move(userInfo), repeats));
        timer->target_ = std::move(target);
        timer->action_ = [raw, selector](Timer* t) { (raw->*selector)(t); };
        timer->scheduleNext(RunLoopClock::main().now() + interval);
        return timer;
    }

    ~Timer();

    // Stops the timer for good: it leaves the run loop and lets its target go.
    void invalidate();
    bool isValid() const { return valid_; }
    // Runs the timer's action now, as a tick would, without changing its schedule.
    void fire();

    double timeInterval() const { return interval_; }
    const Value& userInfo() const { return userInfo_; }
    // The time of the next tick on the run-loop clock.
    double fireDate() const { return fireDate_; }

private:
    Timer(double interval, Value userInfo, bool repeats);
    void scheduleNext(double due);
    void tick();

    double interval_;
    Value userInfo_;
    bool repeats_;
    bool valid_ = true;
    double fireDate_ = 0;
    RunLoopClock::Id scheduled_ = 0;
    std::shared_ptr<void> target_;
    std::function<void(Timer*)> action_;
};

}  // namespace halverd
