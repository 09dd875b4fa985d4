#pragma once
// Events of the toolkit, in the system's coordinates (window base coordinates: origin at the
// window's bottom left, y upward). Views receive them from Qt through support/toolkit; nested
// loops pull them from the event queue (src/toolkit/EventQueue.h).

#include "toolkit/Geometry.h"

#include <QPointer>
#include <QString>
#include <Qt>

#include <cstdint>

namespace halverd {

class Window;

enum class EventType : uint8_t {
    LeftMouseDown,
    LeftMouseUp,
    RightMouseDown,
    RightMouseUp,
    MouseMoved,
    LeftMouseDragged,
    RightMouseDragged,
    MouseEntered,
    MouseExited,
    KeyDown,
    KeyUp,
    ToolkitDefined,  // activation notices of applications and the like
    // Input that the system's code does not look at but that nested loops hold back from the host
    // with the rest: the scroll wheel, tablets, touch and gestures, and other input (context-menu
    // requests, input-method text).
    ScrollWheel,
    TabletPoint,
    Gesture,
    OtherInput,
    Periodic,
};

using EventMask = uint32_t;
constexpr EventMask eventMask(EventType type) { return EventMask(1) << unsigned(type); }
template <typename... T>
constexpr EventMask eventMask(EventType first, T... rest) {
    return eventMask(first) | eventMask(rest...);
}
inline constexpr EventMask kAnyEventMask = ~EventMask(0);

// Key characters of the keys the system's code looks at.
namespace KeyCharacter {
inline constexpr char16_t Enter = 3;
inline constexpr char16_t Backspace = 8;
inline constexpr char16_t LineFeed = 10;
inline constexpr char16_t Return = 13;
inline constexpr char16_t Escape = 27;
inline constexpr char16_t Space = 32;
inline constexpr char16_t Delete = 127;
inline constexpr char16_t UpArrow = 0xF700;
inline constexpr char16_t DownArrow = 0xF701;
inline constexpr char16_t LeftArrow = 0xF702;
inline constexpr char16_t RightArrow = 0xF703;
inline constexpr char16_t ForwardDelete = 0xF728;
}  // namespace KeyCharacter

struct Event {
    EventType type = EventType::ToolkitDefined;
    // The window the event belongs to, or none; the location is in its base coordinates. Guarded:
    // a queued event whose window has gone away holds none.
    QPointer<Window> window;
    Point locationInWindow;
    // Key events: the characters typed, and the same without the effect of modifier keys.
    QString characters;
    QString charactersIgnoringModifiers;
    Qt::KeyboardModifiers modifierFlags = Qt::NoModifier;
    double timestamp = 0;
    // Scroll-wheel events: how far the content is to move, in points; positive y scrolls up
    // (towards the top), positive x towards the left.
    double scrollingDeltaX = 0;
    double scrollingDeltaY = 0;
    // A toolkit-defined event that ends a nested loop as a cancel (EventQueue::cancelLoops).
    bool loopCancel = false;

    bool isLoopCancel() const { return loopCancel; }
    bool isKeyDown() const { return type == EventType::KeyDown; }
    bool matches(EventMask mask) const { return (mask & eventMask(type)) != 0; }
};

// The event being handled: set while a view handles an event that came from Qt or from the queue.
const Event* currentEvent();

// Makes an event the current one for the scope's lifetime (restoring the one before).
class CurrentEventScope {
public:
    explicit CurrentEventScope(const Event& event);
    // The event must outlive the scope: a temporary would not.
    explicit CurrentEventScope(Event&&) = delete;
    // The scope keeps a pointer to the event: a temporary one would be gone before the scope.
    explicit CurrentEventScope(const Event&& event) = delete;
    ~CurrentEventScope();
    CurrentEventScope(const CurrentEventScope&) = delete;
    CurrentEventScope& operator=(const CurrentEventScope&) = delete;

private:
    const Event* previous_;
};

}  // namespace halverd
