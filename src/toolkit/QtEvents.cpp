/*
 * Turns a Qt event into a toolkit event. eventFromQt picks a builder by the Qt type, and each
 * builder fills in only what it takes from its kind of input: place, key characters, scroll
 * deltas, modifiers or time. Positions go through locate, which finds the toolkit window and flips
 * the point into base coordinates. The key functions try a table of special keys before Qt's text.
 * Nothing is kept between calls, and an event without a counterpart gives nullopt.
 */
#include "toolkit/QtEvents.h"

#include "toolkit/QtGeometry.h"
#include "toolkit/Window.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QContextMenuEvent>
#include <QTabletEvent>
#include <QWheelEvent>
#include <QWidget>

namespace halverd {

namespace {

// The system's characters for keys whose Qt text is empty or differs.
std::optional<char16_t> specialKeyCharacter(int key) {
    // The lookup goes by key code alone, so modifiers never change the result; nullopt tells the
    // caller to go on to the event's text.
    switch (key) {
        case Qt::Key_Up:
            return KeyCharacter::UpArrow;
        case Qt::Key_Down:
            return KeyCharacter::DownArrow;
        case Qt::Key_Left:
            return KeyCharacter::LeftArrow;
        case Qt::Key_Right:
            return KeyCharacter::RightArrow;
        case Qt::Key_Return:
            return KeyCharacter::Return;
        case Qt::Key_Enter:
            return KeyCharacter::Enter;
        // The key that deletes backward gives Delete, the one that deletes forward Forward Delete.
        case Qt::Key_Backspace:
            return KeyCharacter::Delete;
        case Qt::Key_Delete:
            return KeyCharacter::ForwardDelete;
        case Qt::Key_Escape:
            return KeyCharacter::Escape;
        case Qt::Key_Tab:
            return char16_t(9);
        case Qt::Key_Backtab:
            return char16_t(25);
        case Qt::Key_Home:
            return char16_t(0xF729);
        case Qt::Key_End:
            return char16_t(0xF72B);
        case Qt::Key_PageUp:
            return char16_t(0xF72C);
        case Qt::Key_PageDown:
            return char16_t(0xF72D);
        default:
            return std::nullopt;
    }
}

// Middle and extra buttons have no toolkit type here, so their presses and releases end as nullopt
// in eventFromQt.
std::optional<EventType> mouseButtonType(const QMouseEvent* e, bool down) {
    switch (e->button()) {
        case Qt::LeftButton:
            return down ? EventType::LeftMouseDown : EventType::LeftMouseUp;
        case Qt::RightButton:
            return down ? EventType::RightMouseDown : EventType::RightMouseUp;
        default:
            return std::nullopt;
    }
}

// The local point is mapped to the top-level widget first, because base coordinates are flipped
// about that widget's height. In a 300 high window, a point 40 below the top edge gets y = 260.
void locate(Event& event, QWidget* receiver, QPointF local) {
    QWidget* top = receiver->window();
    event.window = Window::windowForWidget(receiver);
    event.locationInWindow = qtgeometry::basePointFromQt(top, receiver->mapTo(top, local));
}

}  // namespace

// Control characters in Qt's text pass through here: where Ctrl+A has the text U+0001, this
// returns it, while the function below gives "a".
QString charactersForKey(const QKeyEvent* event) {
    if (auto c = specialKeyCharacter(event->key())) return QString(QChar(*c));
    return event->text();
}

QString charactersIgnoringModifiersForKey(const QKeyEvent* event) {
    if (auto c = specialKeyCharacter(event->key())) return QString(QChar(*c));
    const int key = event->key();
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const QString text = event->text();
    // Ctrl with a letter can give a control character as text, and some combinations give none;
    // both cases fall back on the key code, which for the printable ASCII range equals the
    // character.
    const bool control = !text.isEmpty() && text.at(0).unicode() < 0x20;
    if ((text.isEmpty() || control) && key >= 0x20 && key < 0x7F) {
        // Qt's letter codes are those of the capitals, so case must come from Shift: Ctrl+A has
        // key 0x41 and gives "a", Ctrl+Shift+A gives "A".
        QChar c(key);
        return QString(shift ? c.toUpper() : c.toLower());
    }
    // Text that is printable already is returned as it is, so Shift still shows in it: Shift+1 on
    // a US layout gives "!".
    return text;
}

namespace {

// Qt counts milliseconds, the toolkit event seconds: 2500 becomes 2.5.
double timestampOf(const QInputEvent* e) { return double(e->timestamp()) / 1000.0; }

// An event of `type` at the place of the mouse event, with its modifiers and time.
Event mouseEvent(QWidget* receiver, const QMouseEvent* e, EventType type) {
    Event event;
    event.type = type;
    locate(event, receiver, e->position());
    event.modifierFlags = e->modifiers();
    event.timestamp = timestampOf(e);
    return event;
}

// A move with a button held drags.
EventType mouseMoveType(const QMouseEvent* e) {
    // Left is tested first, so a move with both buttons held is a left drag; with only the middle
    // button held it counts as a plain move.
    if (e->buttons() & Qt::LeftButton) return EventType::LeftMouseDragged;
    if (e->buttons() & Qt::RightButton) return EventType::RightMouseDragged;
    return EventType::MouseMoved;
}

Event keyEvent(QWidget* receiver, const QKeyEvent* e) {
    Event event;
    event.type = e->type() == QEvent::KeyPress ? EventType::KeyDown : EventType::KeyUp;
    event.window = Window::windowForWidget(receiver);
    event.characters = charactersForKey(e);
    event.charactersIgnoringModifiers = charactersIgnoringModifiersForKey(e);
    event.modifierFlags = e->modifiers();
    event.timestamp = timestampOf(e);
    return event;
}

// Pointer input the system's code does not handle itself (wheel, tablet, touch, native gestures):
// its kind and place only.
Event otherPointerEvent(QWidget* receiver, const QInputEvent* e) {
    Event event;
    const QEvent::Type type = e->type();
    event.type = type == QEvent::Wheel ? EventType::ScrollWheel
                 : (type == QEvent::TabletPress || type == QEvent::TabletMove || type == QEvent::TabletRelease)
                     ? EventType::TabletPoint
                     : EventType::Gesture;
    // Wheel, tablet and native-gesture events have one point; touch events are no
    // single-point events and carry none of their own here.
    if (type == QEvent::Wheel || event.type == EventType::TabletPoint || type == QEvent::NativeGesture)
        locate(event, receiver, static_cast<const QSinglePointEvent*>(e)->position());
    else
        event.window = Window::windowForWidget(receiver);
    if (type == QEvent::Wheel) {
        // Pixel deltas where the device gives them (touchpads); a notch of a wheel otherwise
        // moves by 40 points (120 units a notch).
        const auto* wheel = static_cast<const QWheelEvent*>(e);
        // The division is done on a QPointF so that fine steps keep their fraction: an angle delta
        // of 20 gives about 6.67, where integer points would round.
        const QPointF delta =
            !wheel->pixelDelta().isNull() ? QPointF(wheel->pixelDelta()) : QPointF(wheel->angleDelta()) / 3.0;
        event.scrollingDeltaX = delta.x();
        event.scrollingDeltaY = delta.y();
    }
    event.modifierFlags = e->modifiers();
    event.timestamp = timestampOf(e);
    return event;
}

// An event of `type` that only names the receiver's window.
Event windowEvent(QWidget* receiver, EventType type) {
    Event event;
    event.type = type;
    event.window = Window::windowForWidget(receiver);
    return event;
}

}  // namespace

std::optional<Event> eventFromQt(QWidget* receiver, const QEvent* qtEvent) {
    if (!receiver || !qtEvent) return std::nullopt;
    switch (qtEvent->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease: {
            auto* e = static_cast<const QMouseEvent*>(qtEvent);
            // A double click counts as another press, so only a release gives an Up type.
            auto type = mouseButtonType(e, qtEvent->type() != QEvent::MouseButtonRelease);
            if (!type) return std::nullopt;
            return mouseEvent(receiver, e, *type);
        }
        case QEvent::MouseMove: {
            auto* e = static_cast<const QMouseEvent*>(qtEvent);
            return mouseEvent(receiver, e, mouseMoveType(e));
        }
        case QEvent::Enter: {
            // Only type, window and place are filled in here; modifiers and time keep the defaults
            // of Event.
            Event event;
            event.type = EventType::MouseEntered;
            locate(event, receiver, static_cast<const QEnterEvent*>(qtEvent)->position());
            return event;
        }
        case QEvent::Leave:
            return windowEvent(receiver, EventType::MouseExited);
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            return keyEvent(receiver, static_cast<const QKeyEvent*>(qtEvent));
        case QEvent::ApplicationActivate:
        case QEvent::ApplicationDeactivate:
        case QEvent::ApplicationStateChange: {
            // Activation concerns the whole application, so no window is set, and the receiver
            // only has to be non-null.
            Event event;
            event.type = EventType::ToolkitDefined;
            return event;
        }
        case QEvent::Wheel:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::NativeGesture:
            return otherPointerEvent(receiver, static_cast<const QInputEvent*>(qtEvent));
        // Only the window is passed on; the menu position and the composed text are not.
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
            return windowEvent(receiver, EventType::OtherInput);
        case QEvent::Gesture:
            return windowEvent(receiver, EventType::Gesture);
        default:
            return std::nullopt;
    }
}

}  // namespace halverd
