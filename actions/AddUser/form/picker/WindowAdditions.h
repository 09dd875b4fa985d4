#pragma once
// Additions to every window, used by the picture picker to keep its pop-up on screen:
//
//   Rect frameConstrainedToScreen(const Window& window, const Rect& rect,
//                                 const std::shared_ptr<Screen>& constrainedToScreen)
//
// The bounds are the screen's visible frame (the given screen, or the window's own when none is
// given), or its full frame when the window's own frame does not lie wholly inside the visible
// one, or the empty rectangle at the origin when there is no screen. The rectangle is then moved
// inside the bounds, horizontally and vertically, and cut to their size where it is larger. A
// rectangle that touches an edge of the bounds stays where it is.
//
// A free function of the picker's rather than a member of the toolkit's window: the toolkit
// knows nothing of the plug-ins that use it.

#include "toolkit/Screen.h"
#include "toolkit/Window.h"

#include <memory>

namespace halverd {

Rect frameConstrainedToScreen(const Window& window, const Rect& rect,
                              const std::shared_ptr<Screen>& constrainedToScreen);

}  // namespace halverd
