/*
 * Draws one shared picture whole and centred in the view; its rectangle is worked out anew from
 * the image's size and the current bounds at each draw, so a resize needs no bookkeeping.
 */
#include "toolkit/ImageView.h"

namespace halverd {

ImageView::ImageView(QWidget* parent) : View(parent) { setFocusPolicy(Qt::StrongFocus); }

ImageView::ImageView(const Rect& frame, QWidget* parent) : View(frame, parent) { setFocusPolicy(Qt::StrongFocus); }

void ImageView::setImage(std::shared_ptr<Image> image) {
    image_ = std::move(image);
    setNeedsDisplay(true);
}

Rect ImageView::imageRect() const { return image_ ? centredImageRect(image_->size(), bounds()) : Rect(); }

void ImageView::drawRect(const Rect&) {
    if (image_) image_->draw(imageRect(), Rect(), CompositingOperation::SourceOver, 1.0, true);
}

}  // namespace halverd
