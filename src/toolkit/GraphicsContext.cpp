/*
 * Keeps the current drawing context in one global pointer, with each scope remembering the context
 * before it, so scopes must end in the reverse order of their creation. Fills go to whichever
 * context is innermost.
 */
#include "toolkit/GraphicsContext.h"

#include "toolkit/QtGeometry.h"

namespace halverd {

namespace {
GraphicsContext* gCurrent = nullptr;
}

GraphicsContext::GraphicsContext(QPainter& painter, double height, bool flipped)
    : painter_(painter), height_(height), flipped_(flipped) {
    if (!flipped) {
        // Drawing in y-up coordinates: y' = height - y.
        painter_.translate(0, height);
        // The translation has to come first: with height 100, y = 30 lands at 70, while scaling
        // first would put it at -130.
        painter_.scale(1, -1);
    }
}

GraphicsContext* GraphicsContext::currentContext() { return gCurrent; }

GraphicsContextScope::GraphicsContextScope(QPainter& painter, double height, bool flipped)
    : context_(painter, height, flipped) {
    context_.previous_ = gCurrent;
    gCurrent = &context_;
}

GraphicsContextScope::~GraphicsContextScope() { gCurrent = context_.previous_; }

void rectFillUsingOperation(const Rect& rect, CompositingOperation operation) {
    GraphicsContext* context = GraphicsContext::currentContext();
    if (!context || rect.isEmpty()) return;
    QPainter& p = context->painter();
    // Save and restore keep the composition mode from leaking into later drawing.
    p.save();
    p.setCompositionMode(operation == CompositingOperation::Copy ? QPainter::CompositionMode_Source
                                                                 : QPainter::CompositionMode_SourceOver);
    // The context's transform already maps the system's coordinates; the rectangle goes as it is.
    p.fillRect(QRectF(rect.origin.x, rect.origin.y, rect.size.width, rect.size.height), context->fillColor().qColor());
    p.restore();
}

// With Copy, a translucent fill color replaces the pixels, alpha included, instead of blending.
void rectFill(const Rect& rect) { rectFillUsingOperation(rect, CompositingOperation::Copy); }

}  // namespace halverd
