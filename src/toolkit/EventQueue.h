#pragma once
// The toolkit's event queue: nested loops pull "the next event of these kinds" from it, waiting
// without a time limit; events of other kinds stay queued, in their order, and reach the host
// after the loop.
//
// Where the events come from is the queue's source. In the program it is the Qt event stream:
// while a pull waits, an application event filter turns Qt's input of every kind and its activation events
// into Events (in window base coordinates) and keeps them from the widgets; once the loop is
// over, handBackToHost() gives what is left to the widgets as it came. Tests give the queue a
// scripted source instead: a list of steps (events, clock advances, actions) run one by one
// while a pull finds nothing it wants; a pull that finds the script at its end throws
// ScriptExhausted, so a wrong loop fails its test at once instead of hanging.
//
// Periodic events are made on the run-loop clock (src/toolkit/Timer.h).

#include "toolkit/Event.h"
#include "toolkit/Timer.h"

#include <QPointer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class QEvent;

namespace halverd {

class EventQueue;

// Where a waiting pull gets more events from.
class EventSource {
public:
    virtual ~EventSource() = default;
    // Called while no queued event matches the mask: adds events to the queue, returning once
    // one of them (or one posted meanwhile) matches, or once the loops are cancelled.
    virtual void waitForEvents(EventQueue& queue, EventMask mask) = 0;
    // The loops were cancelled: a wait in progress ends as soon as it can.
    virtual void wake() {}
    // Runs work on the host's own event loop once it gets control back (queued, not at once).
    virtual void runOnHostLoop(std::function<void()> work);
    // The loop that pulled is over: events the source took from the host go back to it.
    virtual void handBack(EventQueue& queue) {}
};

class EventQueue {
public:
    // The queue of the main thread.
    static EventQueue& shared();

    // The next event of the kinds in `mask`, taken out of the queue; it waits, without a time
    // limit, until one comes, or until the loops are cancelled: every pull then answers a
    // cancel event (Event::isLoopCancel) whatever its mask, until the loop is over
    // (handBackToHost). Mouse locations are given in the base coordinates of `window`
    // when the event belongs to another window (and `window` is not none).
    Event nextEvent(EventMask mask, Window* window = nullptr);

    // Adds an event at the end of the queue (or at its front).
    void post(const Event& event, bool atStart = false);

    // Periodic events: the first after `delay` seconds, then one every `period` seconds, on the
    // run-loop clock, until stopped. Stopping also drops periodic events still queued.
    void startPeriodicEvents(double delay, double period);
    void stopPeriodicEvents();
    bool periodicEventsRunning() const { return periodic_ != nullptr; }

    // What is queued, oldest first.
    const std::deque<Event>& pending() const { return queue_; }
    bool hasPending(EventMask mask) const;
    void clear();

    // The loop is over: what its source took from the host goes back to it (wheel turns apart:
    // a turn made while a loop had the input was meant for the loop, and is dropped), the
    // cancel ends, and the work waiting for the loop's end is run from the host's loop.
    void handBackToHost();

    // Whether a loop waits in a pull now (the host's event handling is blocked meanwhile).
    bool isWaiting() const { return waiting_ > 0; }
    // Ends the loops that pull from the queue, as a cancel, when a pull waits now: that pull and
    // every later one answer a cancel event until handBackToHost(). Nothing when none waits.
    void cancelLoops();
    bool loopsCancelled() const { return cancelled_; }
    // Work that must wait until the loops are over (a window's close asked for during one): run
    // from the host's loop after handBackToHost(), or queued on it at once when no loop waits.
    void afterLoops(std::function<void()> work);
    // Work that takes down what a waiting loop shows (its pop-up), run by cancelLoops() before it
    // returns: whatever ends the loop goes on with the pop-up gone and the input the host's again.
    // Dropped once the loop is over (handBackToHost).
    void whenLoopsCancelled(std::function<void()> work);

    // The source; none means the Qt event stream.
    void setSource(std::shared_ptr<EventSource> source);
    EventSource& source();

    // The pointer's position on the screen as the window system reports it now, outside the
    // event stream. Tests script it; none asks the window system (QCursor).
    void setScriptedPointerLocation(std::optional<Point> screenPoint) { scriptedPointer_ = screenPoint; }
    std::optional<Point> scriptedPointerLocation() const { return scriptedPointer_; }
    Point pointerLocationOnScreen() const;

    // A Qt event that the queue keeps for the host: the Qt source records the original with the
    // Event, and handBackToHost() delivers it to its receiver.
    struct Original {
        QPointer<QObject> receiver;
        std::shared_ptr<QEvent> event;
    };
    void post(const Event& event, Original original);
    // Takes every queued event that came from Qt out of the queue; answers their originals in order.
    std::vector<Original> takeOriginals();

    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

private:
    EventQueue();
    ~EventQueue();
    std::optional<size_t> firstMatching(EventMask mask) const;

    std::deque<Event> queue_;
    std::deque<Original> originals_;  // beside queue_, one for each event
    std::shared_ptr<EventSource> source_;
    std::shared_ptr<Timer> periodic_;
    class PeriodicTarget;
    std::shared_ptr<PeriodicTarget> periodicTarget_;
    std::optional<Point> scriptedPointer_;
    int waiting_ = 0;
    bool cancelled_ = false;
    std::vector<std::function<void()>> afterLoops_;
    std::vector<std::function<void()>> whenCancelled_;
};

// The scripted source of tests.
class ScriptedEventSource : public EventSource {
public:
    struct ScriptExhausted : std::logic_error {
        using std::logic_error::logic_error;
    };
    struct Step {
        std::optional<Event> event;
        double advance = 0;
        std::function<void()> action;
    };
    // A step that queues the event; a mouse event also moves the scripted pointer to its place.
    static Step event(const Event& event);
    // A step that moves the manual run-loop clock forward (firing what falls due).
    static Step advance(double seconds);
    // A step that runs an action (switch the frontmost application, move the pointer, ...).
    static Step call(std::function<void()> action);

    ScriptedEventSource() = default;
    explicit ScriptedEventSource(std::vector<Step> steps);
    void append(Step step) { steps_.push_back(std::move(step)); }
    void append(std::vector<Step> steps);
    size_t remaining() const { return steps_.size() - next_; }

    void waitForEvents(EventQueue& queue, EventMask mask) override;

private:
    std::vector<Step> steps_;
    size_t next_ = 0;
};

// Whether the kind is one of the mouse's (button, move, drag, enter, exit).
bool isMouseEvent(EventType type);

// Names of event kinds, for messages.
const char* eventTypeName(EventType type);

}  // namespace halverd
