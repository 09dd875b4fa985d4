#pragma once
// Additions to every window, used by the picture picker to keep its pop-up on screen:
//
//   Rect Window::frame(const Rect& rect, const std::shared_ptr<Screen>& constrainedToScreen) const
//
// The bounds are the screen's visible frame (the given screen, or the window's own when none is
// given), or its full frame when this window's own frame does not lie wholly inside the visible
// one, or the empty rectangle at the origin when there is no screen. The rectangle is then moved
// inside the bounds, horizontally and vertically, and cut to their size where it is larger. A
// rectangle that touches an edge of the bounds stays where it is.

#include "toolkit/Screen.h"
#include "toolkit/Window.h"
