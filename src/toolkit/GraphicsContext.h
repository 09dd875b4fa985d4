#pragma once
// The current drawing context: a QPainter whose transform makes the system's code draw in its own
// coordinates (y upward in an unflipped view or an image, y downward in a flipped view). Views
// push one around drawRect; an image pushes one between lockFocus and unlockFocus.

#include "toolkit/Color.h"
#include "toolkit/Geometry.h"

#include <QPainter>

namespace halverd {

enum class CompositingOperation {
    Copy,        // the source replaces the destination
    SourceOver,  // the source is laid over the destination
};

class GraphicsContext {
public:
    // Takes over a painter that draws on a surface of the given height (in points). The painter's
    // transform is set so that drawing uses the system's coordinates of that surface.
    GraphicsContext(QPainter& painter, double height, bool flipped);
    GraphicsContext(const GraphicsContext&) = delete;
    GraphicsContext& operator=(const GraphicsContext&) = delete;

    // The innermost context, or none outside any drawing.
    static GraphicsContext* currentContext();

    QPainter& painter() { return painter_; }
    bool isFlipped() const { return flipped_; }
    double height() const { return height_; }

    Color fillColor() const { return fillColor_; }
    void setFillColor(const Color& color) { fillColor_ = color; }

private:
    friend class GraphicsContextScope;
    QPainter& painter_;
    double height_;
    bool flipped_;
    Color fillColor_{QColor(Qt::black)};
    GraphicsContext* previous_ = nullptr;
};

// Makes a context the current one for the scope's lifetime, restoring the one before.
class GraphicsContextScope {
public:
    GraphicsContextScope(QPainter& painter, double height, bool flipped);
    ~GraphicsContextScope();
    GraphicsContextScope(const GraphicsContextScope&) = delete;
    GraphicsContextScope& operator=(const GraphicsContextScope&) = delete;
    GraphicsContext& context() { return context_; }

private:
    GraphicsContext context_;
};

// Fills a rectangle of the current context with its fill color, replacing what was there.
// Does nothing outside any drawing.
void rectFill(const Rect& rect);
void rectFillUsingOperation(const Rect& rect, CompositingOperation operation);

}  // namespace halverd
