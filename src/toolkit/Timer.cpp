#include "toolkit/Timer.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace halverd {

namespace {
QElapsedTimer& monotonic() {
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer;
}
// The shortest interval a timer runs at, so that a zero or negative interval cannot spin the loop.
constexpr double kMinimumInterval = 0.0001;
}  // namespace

RunLoopClock& RunLoopClock::main() {
    static RunLoopClock* clock = new RunLoopClock;  // lives as long as the process
    return *clock;
}

RunLoopClock::RunLoopClock() { monotonic(); }

RunLoopClock::~RunLoopClock() = default;

double RunLoopClock::realNow() const { return double(monotonic().nsecsElapsed()) / 1e9; }

double RunLoopClock::now() const { return manual_ ? manualNow_ : realNow(); }

RunLoopClock::Id RunLoopClock::schedule(double dueTime, Callback callback) {
    Id id = nextId_++;
    entries_.emplace(id, Entry{dueTime, std::move(callback)});
    order_.emplace(std::make_pair(dueTime, id), id);
    rearm();
    return id;
}

void RunLoopClock::cancel(Id id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    order_.erase(std::make_pair(it->second.due, id));
    entries_.erase(it);
    rearm();
}

void RunLoopClock::setManual(bool manual) {
    manual_ = manual;
    manualNow_ = 0;
    // Dropping a callback may destroy the timer it keeps, so the lists are emptied first.
    auto dropped = std::move(entries_);
    entries_.clear();
    order_.clear();
    if (qtimer_) qtimer_->stop();
    rearm();
}

void RunLoopClock::advance(double seconds) {
    if (!manual_) return;
    double target = manualNow_ + std::max(0.0, seconds);
    fireDue(target);
    manualNow_ = std::max(manualNow_, target);
}

void RunLoopClock::fireDue(double upTo) {
    // Small tolerance so that sums of intervals such as 0.07 * 4 meet their due times exactly.
    const double epsilon = 1e-9;
    while (!order_.empty()) {
        auto first = order_.begin();
        if (first->first.first > upTo + epsilon) break;
        Id id = first->second;
        auto entry = entries_.find(id);
        double due = entry->second.due;
        Callback callback = std::move(entry->second.callback);
        order_.erase(first);
        entries_.erase(entry);
        if (manual_) manualNow_ = std::max(manualNow_, due);
        callback();
    }
}

void RunLoopClock::rearm() {
    if (manual_) return;
    if (!qtimer_) {
        qtimer_ = new QTimer;
        qtimer_->setSingleShot(true);
        qtimer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(qtimer_, &QTimer::timeout, [this] {
            fireDue(realNow());
            rearm();
        });
    }
    if (order_.empty()) {
        qtimer_->stop();
        return;
    }
    double wait = order_.begin()->first.first - realNow();
    qtimer_->start(int(std::clamp(std::ceil(wait * 1000.0), 0.0, 2e9)));
}

Timer::Timer(double interval, Value userInfo, bool repeats)
    : interval_(std::max(interval, kMinimumInterval)), userInfo_(std::move(userInfo)), repeats_(repeats) {}

// A scheduled timer is kept by its run-loop entry, so a timer that goes away is not scheduled.
Timer::~Timer() = default;

void Timer::scheduleNext(double due) {
    fireDate_ = due;
    // The run loop keeps the timer while it is scheduled.
    std::shared_ptr<Timer> self = shared_from_this();
    scheduled_ = RunLoopClock::main().schedule(due, [self] {
        self->scheduled_ = 0;
        self->tick();
    });
}

void Timer::tick() {
    if (!valid_) return;
    if (repeats_) scheduleNext(fireDate_ + interval_);
    // The action may invalidate the timer and drop the last other reference to it.
    std::shared_ptr<Timer> keep = shared_from_this();
    fire();
    if (!repeats_) invalidate();
}

void Timer::fire() {
    if (!valid_ || !action_) return;
    auto action = action_;
    auto target = target_;  // the target lives through its own tick
    action(this);
}

void Timer::invalidate() {
    if (!valid_) return;
    std::shared_ptr<Timer> keep = shared_from_this();
    valid_ = false;
    if (scheduled_) {
        RunLoopClock::Id id = scheduled_;
        scheduled_ = 0;
        RunLoopClock::main().cancel(id);  // drops the run loop's reference
    }
    action_ = nullptr;
    target_.reset();
}

}  // namespace halverd
