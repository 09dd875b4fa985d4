/*
 * Fits a rectangle into the bounds one axis at a time, cutting the size before moving the origin.
 * The result is a copy, and the window is only read.
 */
#include "actions/AddUser/form/picker/WindowAdditions.h"

namespace halverd {

Rect frameConstrainedToScreen(const Window& window, const Rect& rect,
                              const std::shared_ptr<Screen>& constrainedToScreen) {
    const std::shared_ptr<Screen> screen = constrainedToScreen ? constrainedToScreen : window.screen();
    Rect bounds = screen ? screen->visibleFrame() : Rect();
    // A window that reaches beyond the visible frame may use the whole screen.
    const Rect own = window.frame();
    if (Rect::intersection(own, bounds) != own) bounds = screen ? screen->frame() : Rect();

    Rect f = rect;
    // Too wide is tested first: such a rectangle fills the bounds, so neither shift is needed.
    // With bounds from 0 to 1000, x 900 and width 300 end at 1200, so x becomes 700.
    if (f.width() > bounds.width()) {
        f.size.width = bounds.width();
        f.origin.x = bounds.minX();
    } else if (f.minX() < bounds.minX()) {
        f.origin.x = bounds.minX();
    } else if (f.maxX() > bounds.maxX()) {
        f.origin.x = bounds.maxX() - f.width();
    }
    if (f.height() > bounds.height()) {
        f.size.height = bounds.height();
        f.origin.y = bounds.minY();
    } else if (f.minY() < bounds.minY()) {
        f.origin.y = bounds.minY();
    } else if (f.maxY() > bounds.maxY()) {
        f.origin.y = bounds.maxY() - f.height();
    }
    return f;
}

}  // namespace halverd
