// The event queue: pulls by kind, what stays queued, periodic events, the scripted source, and
// the Qt source that feeds the queue from Qt's event stream while a pull waits.
#include "toolkit/EventQueue.h"

#include "toolkit/Window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QTabletEvent>
#include <QTouchEvent>
#include <QWheelEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

using namespace halverd;
using Script = ScriptedEventSource;

namespace {

// The window stays unset; a test that needs one fills it in afterwards. The same text goes into
// both character fields, so either can be compared.
Event make(EventType type, double x = 0, double y = 0, QString chars = QString()) {
    Event e;
    e.type = type;
    e.locationInWindow = Point{x, y};
    e.characters = e.charactersIgnoringModifiers = chars;
    return e;
}

// The queue and the clock are shared by the whole process, so what one test leaves queued or
// running would show up in the next. That is why both ends of a test reset them.
class EventQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With a manual clock time moves only when a test or a script step advances it, so timer
        // results do not depend on the speed of the machine.
        RunLoopClock::main().setManual(true);
        queue().clear();
        source_ = std::make_shared<ScriptedEventSource>();
        queue().setSource(source_);
    }
    void TearDown() override {
        queue().stopPeriodicEvents();
        queue().clear();
        queue().setSource(nullptr);
        RunLoopClock::main().setManual(true);
    }
    static EventQueue& queue() { return EventQueue::shared(); }
    std::shared_ptr<ScriptedEventSource> source_;
};

TEST_F(EventQueueTest, APullTakesTheFirstEventOfItsKindsAndLeavesTheRestInOrder) {
    source_->append({Script::event(make(EventType::KeyDown, 0, 0, QStringLiteral("a"))),
                     Script::event(make(EventType::MouseMoved, 1, 1)),
                     Script::event(make(EventType::LeftMouseUp, 2, 2)),
                     Script::event(make(EventType::KeyDown, 0, 0, QStringLiteral("b"))),
                     Script::event(make(EventType::RightMouseUp, 3, 3))});
    // The pull reads a, the move and the left mouse-up from the script. The first two do not match
    // and go to the queue in that order, the third is returned, and two of the five steps stay
    // unread.
    const Event up = queue().nextEvent(eventMask(EventType::LeftMouseUp, EventType::RightMouseUp));
    EXPECT_EQ(up.type, EventType::LeftMouseUp);
    EXPECT_EQ(source_->remaining(), 2u) << "the source is asked only until something matches";
    ASSERT_EQ(queue().pending().size(), 2u);
    EXPECT_EQ(queue().pending()[0].characters, QStringLiteral("a"));
    EXPECT_EQ(queue().pending()[1].type, EventType::MouseMoved);
    EXPECT_EQ(queue().nextEvent(eventMask(EventType::KeyDown)).characters, QStringLiteral("a"));
    // The queue holds just the move by now, so this pull goes back to the script and finds b
    // there.
    EXPECT_EQ(queue().nextEvent(eventMask(EventType::KeyDown)).characters, QStringLiteral("b"));
    // A queued event comes before anything still in the script: the move is returned although a
    // right mouse-up is waiting in the source.
    EXPECT_EQ(queue().nextEvent(kAnyEventMask).type, EventType::MouseMoved);
}

TEST_F(EventQueueTest, AnExhaustedScriptFailsThePullLoudly) {
    source_->append(Script::event(make(EventType::KeyDown)));
    try {
        // The key-down matches neither kind, so the pull asks again and finds the script empty.
        // The exception names the kinds waited for, which tells a reader of the failure where the
        // script fell short.
        queue().nextEvent(eventMask(EventType::LeftMouseUp, EventType::Periodic));
        ADD_FAILURE() << "the pull returned";
    } catch (const ScriptedEventSource::ScriptExhausted& e) {
        EXPECT_NE(std::string(e.what()).find("left mouse-up, periodic"), std::string::npos) << e.what();
    }
    EXPECT_EQ(queue().pending().size(), 1u) << "the key-down stays queued";
}

TEST_F(EventQueueTest, PeriodicEventsComeAfterTheDelayThenEveryPeriodUntilStopped) {
    queue().startPeriodicEvents(0.5, 0.1);
    EXPECT_TRUE(queue().periodicEventsRunning());
    // The first step reaches 0.3, before the delay is over. The second reaches 0.6 and brings the
    // events of 0.5 and 0.6; the third reaches 0.85 and brings those of 0.7 and 0.8. Four pulls
    // thus use up three steps.
    source_->append({Script::advance(0.3), Script::advance(0.3), Script::advance(0.25)});
    std::vector<double> times;
    for (int i = 0; i < 4; ++i) times.push_back(queue().nextEvent(eventMask(EventType::Periodic)).timestamp);
    ASSERT_EQ(times.size(), 4u);
    const double expected[] = {0.5, 0.6, 0.7, 0.8};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(times[size_t(i)], expected[i], 1e-9);
    EXPECT_EQ(queue().pending().size(), 0u);
    RunLoopClock::main().advance(0.15);  // 0.9 and 1.0 come; stopping drops them
    EXPECT_EQ(queue().pending().size(), 2u);
    // An event of another kind stands in the queue as well, to show that stopping removes the
    // periodic ones and nothing else.
    queue().post(make(EventType::KeyDown));
    queue().stopPeriodicEvents();
    EXPECT_FALSE(queue().periodicEventsRunning());
    ASSERT_EQ(queue().pending().size(), 1u);
    EXPECT_EQ(queue().pending()[0].type, EventType::KeyDown);
    RunLoopClock::main().advance(1.0);
    EXPECT_EQ(queue().pending().size(), 1u);
    // An empty queue alone could hide a timer that still fires; the clock must hold none either.
    EXPECT_EQ(RunLoopClock::main().pendingCount(), 0u);
}

TEST_F(EventQueueTest, MouseLocationsComeInThePullingWindowsCoordinatesAndMoveTheScriptedPointer) {
    Window a(Rect(100, 100, 200, 200), true, true, false);
    Window b(Rect(250, 150, 100, 100), true, true, false);
    Event e = make(EventType::LeftMouseDragged, 160, 70);  // screen (260, 170)
    e.window = &a;
    source_->append(Script::event(e));
    // The pull names window b, so the location is converted from a through the screen: (260, 170)
    // less b's origin (250, 150) gives (10, 20).
    const Event got = queue().nextEvent(eventMask(EventType::LeftMouseDragged), &b);
    EXPECT_EQ(got.window, &b);
    EXPECT_EQ(got.locationInWindow, (Point{10, 20}));
    ASSERT_TRUE(queue().scriptedPointerLocation());
    // The pointer is kept in screen coordinates, whichever window pulled the event.
    EXPECT_EQ(*queue().scriptedPointerLocation(), (Point{260, 170}));
    // TearDown does not reset the pointer, so a test that moved it clears it here for the tests
    // that follow.
    queue().setScriptedPointerLocation(std::nullopt);
}

TEST_F(EventQueueTest, AQueuedEventOutlivesItsWindowSafely) {
    auto gone = std::make_unique<Window>(Rect(100, 100, 200, 200), true, true, false);
    Window puller(Rect(250, 150, 100, 100), true, true, false);
    Event e = make(EventType::LeftMouseDragged, 10, 10);
    // The event holds a plain pointer and does not keep the window alive.
    e.window = gone.get();
    queue().post(e);
    gone.reset();
    ASSERT_EQ(queue().pending().size(), 1u);
    // Destroying the window must clear the pointer in events already queued; the pull below would
    // otherwise convert the location through a dead window.
    EXPECT_EQ(queue().pending()[0].window, nullptr);
    const Event got = queue().nextEvent(eventMask(EventType::LeftMouseDragged), &puller);
    EXPECT_EQ(got.type, EventType::LeftMouseDragged);
    queue().setScriptedPointerLocation(std::nullopt);
}

// The program's source: Qt's events while a pull waits.
class Recorder : public QWidget {
public:
    // QApplication passes a touch begin on only to a widget that has this attribute; without it
    // the hand-back of touches could not be observed.
    Recorder() { setAttribute(Qt::WA_AcceptTouchEvents); }
    std::vector<QEvent::Type> received;

protected:
    // Notes the input kinds under test in order of arrival and accepts them, so that Qt does not
    // offer them to a parent. Other events keep the normal widget handling.
    bool event(QEvent* e) override {
        switch (e->type()) {
            case QEvent::KeyPress:
            case QEvent::MouseButtonPress:
            case QEvent::Wheel:
            case QEvent::TabletMove:
            case QEvent::TouchBegin:
            case QEvent::NativeGesture:
            case QEvent::ContextMenu:
            case QEvent::InputMethod:
                received.push_back(e->type());
                e->accept();
                return true;
            default:
                return QWidget::event(e);
        }
    }
};

// Posted after the test's events: if they were not turned into toolkit events, this one ends the
// pull, so that the test fails instead of waiting for ever.
class Sentinel : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() != QEvent::User) return QObject::event(e);
        // A marker with its own text: it stays queued behind the test's events, while the mouse-up
        // after it is a kind that both tests using this class pull for.
        EventQueue::shared().post(make(EventType::KeyDown, 0, 0, QStringLiteral("sentinel")));
        Event up = make(EventType::LeftMouseUp);
        EventQueue::shared().post(up);
        return true;
    }
};

TEST_F(EventQueueTest, TheQtSourceTurnsQtInputIntoEventsAndHandsTheRestBack) {
    // Replaces the script installed by SetUp; with no source set, the queue waits on Qt's own
    // events.
    queue().setSource(nullptr);
    Recorder widget;
    widget.setWindowFlag(Qt::FramelessWindowHint);
    widget.setGeometry(200, 200, 100, 100);
    Window* window = Window::windowForWidget(&widget);
    Sentinel sentinel;

    QCoreApplication::postEvent(&widget, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    QCoreApplication::postEvent(&widget, new QMouseEvent(QEvent::MouseButtonPress, QPointF(10, 20), QPointF(210, 220),
                                                         Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    // Has to be posted last: Qt delivers posted events of equal priority in the order of posting,
    // so an earlier sentinel could end the pull before the input was seen.
    QCoreApplication::postEvent(&sentinel, new QEvent(QEvent::User));

    const Event down = queue().nextEvent(eventMask(EventType::LeftMouseDown, EventType::LeftMouseUp));
    EXPECT_EQ(down.type, EventType::LeftMouseDown);
    EXPECT_EQ(down.window, window);
    // Qt counts y from the top and the toolkit from the bottom: 20 down in a widget 100 high
    // becomes 80.
    EXPECT_EQ(down.locationInWindow, (Point{10, 80}));
    ASSERT_FALSE(queue().pending().empty());
    EXPECT_EQ(queue().pending()[0].type, EventType::KeyDown);
    EXPECT_EQ(queue().pending()[0].charactersIgnoringModifiers, QString(QChar(KeyCharacter::Escape)));
    EXPECT_TRUE(widget.received.empty()) << "the widget gets nothing while the loop waits";

    // After the loop: the key goes to the widget it was meant for; our own events stay queued.
    queue().handBackToHost();
    // The hand-back posts the key instead of delivering it on the spot, so the widget gets it in
    // this call. The mouse press was returned by the pull and does not come again.
    QCoreApplication::sendPostedEvents(&widget);
    EXPECT_EQ(widget.received, (std::vector<QEvent::Type>{QEvent::KeyPress}));
    for (const Event& e : queue().pending())
        EXPECT_NE(e.charactersIgnoringModifiers, QString(QChar(KeyCharacter::Escape))) << "handed back, not kept";
}

TEST_F(EventQueueTest, TheQtSourceHoldsBackInputOfEveryKindAndHandsItBack) {
    queue().setSource(nullptr);
    Recorder widget;
    widget.setWindowFlag(Qt::FramelessWindowHint);
    widget.setGeometry(200, 200, 100, 100);
    Sentinel sentinel;
    // The tablet, touch and gesture events need some device to be built with; the primary one
    // serves for all three.
    const QPointingDevice* mouse = QPointingDevice::primaryPointingDevice();

    // An angle delta of 120 is one notch of a common wheel, and the pixel delta is left at zero.
    QCoreApplication::postEvent(&widget, new QWheelEvent(QPointF(10, 10), QPointF(210, 210), QPoint(), QPoint(0, 120),
                                                         Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false));
    QCoreApplication::postEvent(
        &widget, new QTabletEvent(QEvent::TabletMove, mouse, QPointF(5, 5), QPointF(205, 205), 0.5, 0, 0, 0, 0, 0,
                                  Qt::NoModifier, Qt::NoButton, Qt::NoButton));
    QCoreApplication::postEvent(&widget, new QTouchEvent(QEvent::TouchBegin, mouse));
    QCoreApplication::postEvent(&widget, new QNativeGestureEvent(Qt::ZoomNativeGesture, mouse, 2, QPointF(5, 5),
                                                                 QPointF(5, 5), QPointF(205, 205), 0.1, QPointF()));
    QCoreApplication::postEvent(&widget,
                                new QContextMenuEvent(QContextMenuEvent::Keyboard, QPoint(5, 5), QPoint(205, 205)));
    // One asked for with the mouse belongs to the button press that the loop takes.
    QCoreApplication::postEvent(&widget,
                                new QContextMenuEvent(QContextMenuEvent::Mouse, QPoint(5, 5), QPoint(205, 205)));
    // postEvent takes ownership of the event, so it must come from the heap.
    auto* typed = new QInputMethodEvent;
    typed->setCommitString(QStringLiteral("\u00e9"));
    QCoreApplication::postEvent(&widget, typed);
    QCoreApplication::postEvent(&sentinel, new QEvent(QEvent::User));

    // Only the sentinel posts a mouse-up, so the input before it has gone through the source by
    // the time this returns.
    queue().nextEvent(eventMask(EventType::LeftMouseUp));
    EXPECT_TRUE(widget.received.empty()) << "the widget gets nothing while the loop waits";
    std::vector<EventType> held;
    for (const Event& e : queue().pending()) held.push_back(e.type);
    // Seven events were posted and six kinds are expected: touch and native gesture both count as
    // Gesture, the keyboard's context menu and the input method as OtherInput, and the mouse's
    // context menu leaves no entry.
    const std::vector<EventType> expected{EventType::ScrollWheel, EventType::TabletPoint, EventType::Gesture,
                                          EventType::Gesture,     EventType::OtherInput,  EventType::OtherInput};
    // The sentinel's key-down follows the six, so just the front of the list is compared. The
    // min() keeps a list that is too short from being read past its end; it then fails as unequal.
    EXPECT_EQ(std::vector<EventType>(held.begin(), held.begin() + std::min(held.size(), expected.size())), expected);
    EXPECT_EQ(queue().pending()[0].locationInWindow, (Point{10, 90}));
    EXPECT_EQ(queue().pending()[0].scrollingDeltaY, 40) << "a notch of the wheel, upward";

    // The wheel turn was the loop's (it scrolls a pop-up or means nothing): it is not handed back.
    queue().handBackToHost();
    QCoreApplication::sendPostedEvents(&widget);
    EXPECT_EQ(widget.received, (std::vector<QEvent::Type>{QEvent::TabletMove, QEvent::TouchBegin, QEvent::NativeGesture,
                                                          QEvent::ContextMenu, QEvent::InputMethod}));
}

// A window's close asked for while a loop waits: the widget's handler cancels the loop, which
// wakes and answers the cancel, and the work it leaves runs once the host's loop is back.
class ClosingWidget : public QWidget {
public:
    // Goes up once in the close handler and once in the work put off until after the loops, so 1
    // and 2 tell the two stages apart.
    int closes = 0;

protected:
    void closeEvent(QCloseEvent* event) override {
        ++closes;
        // The close is refused for now, so the widget stays as it is while the loop unwinds.
        event->ignore();
        // Registered before the cancel, and held until the host's loop runs again instead of
        // running inside the waiting pull.
        EventQueue::shared().afterLoops([this] { ++closes; });
        EventQueue::shared().cancelLoops();
    }
};

TEST_F(EventQueueTest, TheQtSourceEndsAWaitWhenTheLoopsAreCancelled) {
    queue().setSource(nullptr);
    ClosingWidget widget;
    widget.setWindowFlag(Qt::FramelessWindowHint);
    widget.setGeometry(200, 200, 100, 100);
    QCoreApplication::postEvent(&widget, new QCloseEvent);
    // No mouse-up is ever posted: this returns just because the close handler cancels the wait,
    // and the returned event says so.
    const Event cancel = queue().nextEvent(eventMask(EventType::LeftMouseUp));
    EXPECT_TRUE(cancel.isLoopCancel());
    EXPECT_EQ(widget.closes, 1);
    // The cancel is a state, not a single event: a second pull, even for another kind, gets it
    // too. handBackToHost() below ends that state.
    EXPECT_TRUE(queue().nextEvent(eventMask(EventType::KeyDown)).isLoopCancel()) << "until the loop is over";
    queue().handBackToHost();
    EXPECT_FALSE(queue().loopsCancelled());
    // The hand-back has not run the put-off work itself; it waits for the posted events sent next.
    EXPECT_EQ(widget.closes, 1);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(widget.closes, 2);
}

// A close that ends the loop and goes on at once, as the editor's does: the loop's own work takes
// its pop-up down inside cancelLoops(), and input sent meanwhile (to the close's question) reaches
// its widget instead of the cancelled loop.
class ClosingAtOnceWidget : public QWidget {
public:
    Recorder* question = nullptr;
    int* takenDown = nullptr;
    // Starts at -1 so that a handler that was not called differs from one that found the counter
    // still at 0.
    int takenDownAtCancel = -1;
    std::vector<QEvent::Type> questionGot;

protected:
    void closeEvent(QCloseEvent* event) override {
        EventQueue::shared().cancelLoops();
        // Read straight after the cancel, since a later look could not tell work done inside
        // cancelLoops() from work done after it.
        takenDownAtCancel = *takenDown;
        // sendEvent delivers before it returns, so the event may live on the stack; a posted one
        // could not.
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(question, &key);
        // A copy taken inside the handler, to prove that the key arrived during the close and not
        // at the later hand-back.
        questionGot = question->received;
        event->accept();
    }
};

TEST_F(EventQueueTest, ACancelTakesTheLoopsPopUpDownAtOnceAndLetsInputThrough) {
    queue().setSource(nullptr);
    Recorder question;
    int takenDown = 0;
    ClosingAtOnceWidget widget;
    widget.question = &question;
    widget.takenDown = &takenDown;
    widget.setWindowFlag(Qt::FramelessWindowHint);
    widget.setGeometry(200, 200, 100, 100);
    widget.show();
    // Registered before the pull begins, because the cancel comes from within it.
    queue().whenLoopsCancelled([&] { ++takenDown; });
    QCoreApplication::postEvent(&widget, new QCloseEvent);
    EXPECT_TRUE(queue().nextEvent(eventMask(EventType::LeftMouseUp)).isLoopCancel());
    EXPECT_EQ(widget.takenDownAtCancel, 1) << "before cancelLoops() returns";
    EXPECT_EQ(widget.questionGot, (std::vector<QEvent::Type>{QEvent::KeyPress})) << "not held by the ended loop";
    queue().handBackToHost();
    // The callback has run and must not be kept for another cancel; the count stays at 1.
    queue().cancelLoops();  // no loop waits: nothing runs again
    EXPECT_EQ(takenDown, 1);
}

}  // namespace
