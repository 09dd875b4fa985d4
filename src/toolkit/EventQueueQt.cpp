// The event queue's source in the program: the Qt event stream. While a pull waits, an
// application event filter turns Qt's input of every kind (mouse, keys, wheel, tablet, touch,
// gestures, context-menu requests, input-method text) into toolkit events, queues them with the
// Qt event they came from, and keeps them from the widgets; the host's own handling is blocked until the
// loop returns. handBack() then delivers what is left to the widgets that were to receive it.
#include "toolkit/EventQueue.h"
#include "toolkit/Assertion.h"
#include "toolkit/QtEvents.h"

#include <QAbstractEventDispatcher>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

namespace halverd {

namespace {

bool isInputEvent(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::NativeGesture:
        case QEvent::Gesture:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
            return true;
        default:
            return false;
    }
}

class QtEventSource final : public QObject, public EventSource {
public:
    void waitForEvents(EventQueue& queue, EventMask mask) override {
        QCoreApplication* app = QCoreApplication::instance();
        // A loop without an application object would never get an event: a broken rule of the
        // caller, reported as every other one.
        HALVERD_ASSERT(app, this, QStringLiteral("a nested event loop needs an application object"));
        queue_ = &queue;
        ++waiting_;
        if (waiting_ == 1) app->installEventFilter(this);
        // Blocks until Qt has events (input, timers of the run-loop clock, posted events); no polling.
        while (!queue.hasPending(mask) && !queue.loopsCancelled())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (--waiting_ == 0) app->removeEventFilter(this);
    }

    void wake() override {
        if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->wakeUp();
    }

    void handBack(EventQueue& queue) override {
        std::vector<EventQueue::Original> originals = queue.takeOriginals();
        for (auto& original : originals) {
            if (original.receiver && original.event)
                QCoreApplication::postEvent(original.receiver, original.event->clone());
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A cancelled loop takes nothing more: what comes now is the host's (its questions, its dialogs).
        if (!waiting_ || !queue_ || queue_->loopsCancelled()) return false;
        const QEvent::Type type = event->type();
        if (type == QEvent::ApplicationActivate || type == QEvent::ApplicationDeactivate ||
            type == QEvent::ApplicationStateChange) {
            if (watched == QCoreApplication::instance()) {
                Event notice;
                notice.type = EventType::ToolkitDefined;
                notice.timestamp = RunLoopClock::main().now();
                queue_->post(notice);
            }
            return false;
        }
        // A shortcut must not act while a loop has the keyboard: claim the key for the key press.
        if (type == QEvent::ShortcutOverride) {
            event->accept();
            return true;
        }
        if (!isInputEvent(type) || !watched->isWidgetType()) return false;
        QWidget* receiver = static_cast<QWidget*>(watched);
        // A context menu asked for with the mouse comes from a button press the loop has taken:
        // it goes with that press, not to the host afterwards.
        if (type == QEvent::ContextMenu && static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Mouse)
            return true;
        std::optional<Event> converted = eventFromQt(receiver, event);
        if (!converted) return false;
        if (converted->timestamp == 0) converted->timestamp = RunLoopClock::main().now();
        EventQueue::Original original;
        original.receiver = receiver;
        original.event.reset(event->clone());
        queue_->post(*converted, std::move(original));
        return true;
    }

private:
    EventQueue* queue_ = nullptr;
    int waiting_ = 0;
};

}  // namespace

std::shared_ptr<EventSource> makeQtEventSource() { return std::make_shared<QtEventSource>(); }

}  // namespace halverd
