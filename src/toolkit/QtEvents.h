#pragma once
// Qt's input events as the toolkit's events: the kind, the window, the location in the window's
// base coordinates and the key characters (with the system's key characters for the arrow, delete
// and keypad-enter keys). Used by views while they handle a Qt event and by the event queue that
// feeds nested loops.

#include "toolkit/Event.h"

#include <optional>

class QEvent;
class QKeyEvent;
class QWidget;

namespace halverd {

// The toolkit event for a Qt event delivered to `receiver` (any widget of a window), or none when
// the Qt event has no counterpart (paint, resize and the like). Mouse moves with a button held
// become dragged events; an application's activation or deactivation becomes toolkit-defined.
std::optional<Event> eventFromQt(QWidget* receiver, const QEvent* event);

// The characters of a key event as the toolkit reports them, with and without modifiers.
QString charactersForKey(const QKeyEvent* event);
QString charactersIgnoringModifiersForKey(const QKeyEvent* event);

}  // namespace halverd
