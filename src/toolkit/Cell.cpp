/*
 * Draws a cell's image in the rectangle that the virtual imageRectForBounds() gives, so a subclass
 * can move the image without redrawing it.
 */
#include "toolkit/Cell.h"

namespace halverd {

// The copy shares the image object with the original.
std::unique_ptr<Cell> Cell::copy() const { return std::unique_ptr<Cell>(new Cell(*this)); }

void Cell::drawWithFrame(const Rect& cellFrame, View* controlView) { drawInteriorWithFrame(cellFrame, controlView); }

void Cell::drawInteriorWithFrame(const Rect& cellFrame, View*) {
    if (image_) image_->draw(imageRectForBounds(cellFrame), Rect(), CompositingOperation::SourceOver, 1.0, true);
}

Rect Cell::imageRectForBounds(const Rect& cellFrame) const {
    return image_ ? centredImageRect(image_->size(), cellFrame) : Rect();
}

}  // namespace halverd
