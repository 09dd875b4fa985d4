/*
 * Adds a border to the base cell's drawing. The frame is stroked first, then the base draws the
 * interior, calling back the overridden image rectangle, which keeps the image clear of the
 * border.
 */
#include "toolkit/ButtonCell.h"

#include "toolkit/GraphicsContext.h"

#include <QGuiApplication>
#include <QPalette>

namespace halverd {

namespace {
constexpr double kBorderInset = 2;
}

std::unique_ptr<Cell> ButtonCell::copy() const { return std::unique_ptr<Cell>(new ButtonCell(*this)); }

void ButtonCell::drawWithFrame(const Rect& cellFrame, View* controlView) {
    if (bordered_) {
        if (GraphicsContext* context = GraphicsContext::currentContext()) {
            QPainter& p = context->painter();
            p.save();
            p.setPen(QPen(QGuiApplication::palette().color(QPalette::Mid), 1));
            p.setBrush(Qt::NoBrush);
            // A one-wide pen straddles its path, so the half-unit shift keeps the stroke inside
            // the frame: for 20 by 10 at the origin, the path runs from 0.5 to 19.5 across.
            p.drawRect(
                QRectF(cellFrame.minX() + 0.5, cellFrame.minY() + 0.5, cellFrame.width() - 1, cellFrame.height() - 1));
            p.restore();
        }
    }
    drawInteriorWithFrame(cellFrame, controlView);
}

Rect ButtonCell::imageRectForBounds(const Rect& cellFrame) const {
    if (imagePosition_ == CellImagePosition::NoImage) return Rect();
    if (!bordered_) return Cell::imageRectForBounds(cellFrame);
    // A 20 by 10 frame at the origin leaves 16 by 6 at (2, 2).
    return Cell::imageRectForBounds(Rect(cellFrame.minX() + kBorderInset, cellFrame.minY() + kBorderInset,
                                         cellFrame.width() - 2 * kBorderInset, cellFrame.height() - 2 * kBorderInset));
}

}  // namespace halverd
