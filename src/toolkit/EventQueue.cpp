/*
 * Holds queued events in one deque and, at the same index of a second, the host event each came
 * from, so every insertion and removal must touch both. A pull searches for the oldest match and,
 * while there is none, blocks in the source, which posts into this same queue. Cancelling sets a
 * flag that ends the waits and turns each pull into a cancel event until handBackToHost() clears
 * it, so a nested loop must finish with that call. The scripted source at the end drives the same
 * path from a list of steps.
 */
#include "toolkit/EventQueue.h"

#include "toolkit/QtGeometry.h"
#include "toolkit/Window.h"

#include <QCoreApplication>
#include <QCursor>
#include <QMetaObject>

#include <string>

namespace halverd {

class EventQueue::PeriodicTarget {
public:
    explicit PeriodicTarget(EventQueue* queue) : queue_(queue) {}
    // Each tick queues its own event, even when earlier periodic events have not been pulled yet.
    void tick(Timer* timer) {
        Event e;
        e.type = EventType::Periodic;
        e.timestamp = RunLoopClock::main().now();
        queue_->post(e);
    }

private:
    EventQueue* queue_;
};

std::shared_ptr<EventSource> makeQtEventSource();  // EventQueueQt.cpp

namespace {
Point locationOnScreen(const Event& e);
Event eventInWindow(Event e, Window* window);
}  // namespace

EventQueue& EventQueue::shared() {
    static EventQueue* queue = new EventQueue;  // lives as long as the process
    return *queue;
}

EventQueue::EventQueue() : periodicTarget_(std::make_shared<PeriodicTarget>(this)) {}

EventQueue::~EventQueue() = default;

void EventQueue::setSource(std::shared_ptr<EventSource> source) { source_ = std::move(source); }

EventSource& EventQueue::source() {
    // The Qt source is made on first use, so a queue given a source beforehand never creates one.
    if (!source_) source_ = makeQtEventSource();
    return *source_;
}

void EventQueue::post(const Event& event, bool atStart) {
    if (atStart) {
        queue_.push_front(event);
        // The empty original keeps the two deques aligned and marks the event as not the host's:
        // takeOriginals() leaves such events queued.
        originals_.push_front({});
    } else {
        queue_.push_back(event);
        originals_.push_back({});
    }
}

void EventQueue::post(const Event& event, Original original) {
    queue_.push_back(event);
    originals_.push_back(std::move(original));
}

// Answers an index rather than an iterator because the caller needs the same position in both
// deques.
std::optional<size_t> EventQueue::firstMatching(EventMask mask) const {
    for (size_t i = 0; i < queue_.size(); ++i)
        if (queue_[i].matches(mask)) return i;
    return std::nullopt;
}

bool EventQueue::hasPending(EventMask mask) const { return firstMatching(mask).has_value(); }

void EventQueue::clear() {
    queue_.clear();
    originals_.clear();
}

namespace {
Event loopCancelEvent() {
    Event cancel;
    cancel.type = EventType::ToolkitDefined;
    cancel.loopCancel = true;
    cancel.timestamp = RunLoopClock::main().now();
    return cancel;
}
}  // namespace

Event EventQueue::nextEvent(EventMask mask, Window* window) {
    std::optional<size_t> found = firstMatching(mask);
    while (!found && !cancelled_) {
        ++waiting_;
        // Lowers the count even when the wait throws, as the scripted source does at its end; a
        // count left raised would make cancelLoops() believe a loop still waits. It is a count and
        // not a flag because work run during a wait can pull again.
        struct Done {
            int& waiting;
            ~Done() { --waiting; }
        } done{waiting_};
        source().waitForEvents(*this, mask);
        found = firstMatching(mask);
    }
    // Tested before the match is used: after a cancel `found` may be empty, and a matching event
    // that did arrive stays queued for the host.
    if (cancelled_) return loopCancelEvent();
    Event event = queue_[*found];
    queue_.erase(queue_.begin() + std::ptrdiff_t(*found));
    originals_.erase(originals_.begin() + std::ptrdiff_t(*found));
    if (window) event = eventInWindow(event, window);
    return event;
}

void EventQueue::startPeriodicEvents(double delay, double period) {
    // Without this a second start would leave the earlier timer ticking beside the new one.
    stopPeriodicEvents();
    // The first tick after `delay`, later ones every `period`: a one-shot timer hands over to a
    // repeating one.
    struct Starter {
        EventQueue* queue;
        double period;
        // Puts the repeating timer in periodic_, replacing the one-shot, so that
        // stopPeriodicEvents() finds whichever is running. With delay 0.5 and period 0.1 the ticks
        // fall due at 0.5, 0.6, 0.7 and so on.
        void first(Timer* t) {
            queue->periodicTarget_->tick(t);
            queue->periodic_ =
                Timer::scheduledTimer(period, queue->periodicTarget_, &PeriodicTarget::tick, Value(), true);
        }
    };
    auto starter = std::make_shared<Starter>(Starter{this, period});
    periodic_ = Timer::scheduledTimer(delay, starter, &Starter::first, Value(), false);
}

void EventQueue::stopPeriodicEvents() {
    if (periodic_) {
        // The local share keeps the timer alive through invalidate(), while
        // periodicEventsRunning() already answers false.
        std::shared_ptr<Timer> timer = std::move(periodic_);
        periodic_.reset();
        timer->invalidate();
    }
    // Runs from the back so that an erase shifts only entries already looked at.
    for (size_t i = queue_.size(); i-- > 0;) {
        if (queue_[i].type == EventType::Periodic) {
            queue_.erase(queue_.begin() + std::ptrdiff_t(i));
            originals_.erase(originals_.begin() + std::ptrdiff_t(i));
        }
    }
}

std::vector<EventQueue::Original> EventQueue::takeOriginals() {
    std::vector<Original> taken;
    // The index advances only past entries that stay, since an erase moves the next one into
    // place. From Qt event A, periodic P, Qt event B it takes A at 0, passes P, now at 0, and
    // takes B at 1, leaving P queued.
    for (size_t i = 0; i < queue_.size();) {
        if (originals_[i].event) {
            taken.push_back(std::move(originals_[i]));
            queue_.erase(queue_.begin() + std::ptrdiff_t(i));
            originals_.erase(originals_.begin() + std::ptrdiff_t(i));
        } else {
            ++i;
        }
    }
    return taken;
}

void EventQueue::handBackToHost() {
    // A wheel turn made over the pop-up scrolled it or meant nothing: handed back, it would turn
    // whatever lies under the pointer afterwards (a pop-up button, a list).
    for (size_t i = queue_.size(); i-- > 0;) {
        if (queue_[i].type == EventType::ScrollWheel) {
            queue_.erase(queue_.begin() + std::ptrdiff_t(i));
            originals_.erase(originals_.begin() + std::ptrdiff_t(i));
        }
    }
    source().handBack(*this);
    cancelled_ = false;
    whenCancelled_.clear();
    // Moved to a local list first, because without an application object the work runs right here
    // and may itself call afterLoops().
    std::vector<std::function<void()>> work = std::move(afterLoops_);
    afterLoops_.clear();
    for (auto& w : work) source().runOnHostLoop(std::move(w));
}

void EventQueue::cancelLoops() {
    // A flag set with no pull waiting would stay up and cancel the next loop at its first pull.
    if (!waiting_) return;
    // Set before the work runs, so that work which calls whenLoopsCancelled() again is run at once
    // instead of being stored.
    cancelled_ = true;
    source().wake();
    std::vector<std::function<void()>> work = std::move(whenCancelled_);
    whenCancelled_.clear();
    for (auto& w : work) w();
}

void EventQueue::whenLoopsCancelled(std::function<void()> work) {
    if (cancelled_)
        work();
    else
        whenCancelled_.push_back(std::move(work));
}

void EventQueue::afterLoops(std::function<void()> work) {
    // A cancelled loop may have left its pull but not yet reached handBackToHost(), so the flag
    // counts as well as the wait.
    if (!waiting_ && !cancelled_) {
        source().runOnHostLoop(std::move(work));
        return;
    }
    afterLoops_.push_back(std::move(work));
}

void EventSource::runOnHostLoop(std::function<void()> work) {
    // The queued connection keeps the work from running inside the caller; with no application
    // there is no loop to queue on, and it runs before this returns.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    else
        work();
}

Point EventQueue::pointerLocationOnScreen() const {
    if (scriptedPointer_) return *scriptedPointer_;
    return qtgeometry::screenPointFromQt(QCursor::pos());
}

// Scroll-wheel events are not counted here, so nextEvent() leaves their location unconverted and
// they do not move the scripted pointer.
bool isMouseEvent(EventType type) {
    switch (type) {
        case EventType::LeftMouseDown:
        case EventType::LeftMouseUp:
        case EventType::RightMouseDown:
        case EventType::RightMouseUp:
        case EventType::MouseMoved:
        case EventType::LeftMouseDragged:
        case EventType::RightMouseDragged:
        case EventType::MouseEntered:
        case EventType::MouseExited:
            return true;
        default:
            return false;
    }
}

namespace {
// The event's location on the screen (its location as it stands without a window).
Point locationOnScreen(const Event& e) {
    return e.window ? e.window->convertBaseToScreen(e.locationInWindow) : e.locationInWindow;
}

// The event with its mouse location in the base coordinates of `window`.
Event eventInWindow(Event e, Window* window) {
    // An event without a window keeps its location, which is already in screen coordinates; others
    // go through the screen, the one system two windows share.
    if (!isMouseEvent(e.type) || !e.window || e.window == window) return e;
    e.locationInWindow = window->convertScreenToBase(locationOnScreen(e));
    e.window = window;
    return e;
}
}  // namespace

// ---- the scripted source of tests

ScriptedEventSource::ScriptedEventSource(std::vector<Step> steps) : steps_(std::move(steps)) {}

void ScriptedEventSource::append(std::vector<Step> steps) {
    for (auto& s : steps) steps_.push_back(std::move(s));
}

ScriptedEventSource::Step ScriptedEventSource::event(const Event& event) {
    Step s;
    s.event = event;
    return s;
}

ScriptedEventSource::Step ScriptedEventSource::advance(double seconds) {
    Step s;
    s.advance = seconds;
    return s;
}

ScriptedEventSource::Step ScriptedEventSource::call(std::function<void()> action) {
    Step s;
    s.action = std::move(action);
    return s;
}

static std::string describeMask(EventMask mask) {
    std::string text;
    // Kinds are named in the order of their enum values; one numbered above Periodic would be left
    // out of the message.
    for (unsigned i = 0; i <= unsigned(EventType::Periodic); ++i) {
        if (mask & (EventMask(1) << i)) {
            if (!text.empty()) text += ", ";
            text += eventTypeName(EventType(i));
        }
    }
    return text;
}

void ScriptedEventSource::waitForEvents(EventQueue& queue, EventMask mask) {
    while (!queue.hasPending(mask) && !queue.loopsCancelled()) {
        if (next_ >= steps_.size())
            throw ScriptExhausted("the event script has ended while a loop waits for: " + describeMask(mask));
        // The step is moved out and next_ advanced before anything runs, so an action may append
        // steps or start a nested pull, which continues with the following step.
        Step step = std::move(steps_[next_++]);
        if (step.event) {
            Event e = *step.event;
            // A zero timestamp counts as unset and takes the clock's time before this step's own
            // advance.
            if (e.timestamp == 0) e.timestamp = RunLoopClock::main().now();
            if (isMouseEvent(e.type)) queue.setScriptedPointerLocation(locationOnScreen(e));
            queue.post(e);
        }
        if (step.advance > 0) RunLoopClock::main().advance(step.advance);
        if (step.action) step.action();
    }
}

const char* eventTypeName(EventType type) {
    switch (type) {
        case EventType::LeftMouseDown:
            return "left mouse-down";
        case EventType::LeftMouseUp:
            return "left mouse-up";
        case EventType::RightMouseDown:
            return "right mouse-down";
        case EventType::RightMouseUp:
            return "right mouse-up";
        case EventType::MouseMoved:
            return "mouse-moved";
        case EventType::LeftMouseDragged:
            return "left mouse-dragged";
        case EventType::RightMouseDragged:
            return "right mouse-dragged";
        case EventType::MouseEntered:
            return "mouse-entered";
        case EventType::MouseExited:
            return "mouse-exited";
        case EventType::KeyDown:
            return "key-down";
        case EventType::KeyUp:
            return "key-up";
        case EventType::ToolkitDefined:
            return "toolkit-defined";
        case EventType::ScrollWheel:
            return "scroll-wheel";
        case EventType::TabletPoint:
            return "tablet";
        case EventType::Gesture:
            return "touch or gesture";
        case EventType::OtherInput:
            return "other input";
        case EventType::Periodic:
            return "periodic";
    }
    return "unknown";
}

}  // namespace halverd
