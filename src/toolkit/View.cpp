/*
 * Lays a view model with its own coordinates, event handlers and tracking rectangles over QWidget.
 * Qt input events pass through deliver(), which translates them, to dispatch(), which calls the
 * matching handler; handled_ carries the handler's answer back and decides whether Qt sees the
 * event as accepted. Pointer movement also feeds updateTrackingRects(), which tells owners when
 * the pointer crosses an edge. Point conversions between views go through the base coordinates of
 * the top-level widget.
 */
#include "toolkit/View.h"

#include "toolkit/GraphicsContext.h"
#include "toolkit/QtEvents.h"
#include "toolkit/QtGeometry.h"
#include "toolkit/Window.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace halverd {

using namespace qtgeometry;

namespace {

// A point of a widget's own Qt coordinates in its top-level widget's base coordinates, and back.
Point toBase(const View* view, Point p) {
    // The qualified name is needed because View::window() hides QWidget's and returns the
    // toolkit's Window instead.
    const QWidget* top = view->QWidget::window();
    return basePointFromQt(top, view->mapTo(top, viewPointToQt(view, p)));
}

Point fromBase(const View* view, Point p) {
    const QWidget* top = view->QWidget::window();
    return viewPointFromQt(view, view->mapFrom(top, basePointToQt(top, p)));
}

// Converts two opposite corners and sorts them, since turning the y axis over swaps top and
// bottom. In a height of 100, y from 10 to 30 becomes 90 and 70, giving y 70 and height 20.
Rect rectThrough(const Rect& r, const std::function<Point(Point)>& convert) {
    const Point a = convert(r.origin), b = convert(Point{r.maxX(), r.maxY()});
    return Rect(std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y));
}

}  // namespace

View::View(QWidget* parent) : QWidget(parent) {}

View::View(const Rect& frame, QWidget* parent) : QWidget(parent) { setFrame(frame); }

View::~View() = default;

Rect View::bounds() const { return Rect(0, 0, width(), height()); }

Rect View::frame() const {
    const QWidget* parent = parentWidget();
    const QRectF g(geometry());
    // A top-level widget has no parent to measure from, so Qt's geometry is used as it is.
    if (!parent || isWindow()) return Rect(g.x(), g.y(), g.width(), g.height());
    const auto* superView = qobject_cast<const View*>(parent);
    // A parent that is a plain QWidget counts as not flipped. setFrame() makes the same choice,
    // and the two must agree for a frame to survive a round trip.
    return rectFromQt(g, parent->height(), superView && superView->isFlipped());
}

void View::setFrame(const Rect& frame) {
    const QWidget* parent = parentWidget();
    if (!parent || isWindow()) {
        setGeometry(QRectF(frame.origin.x, frame.origin.y, frame.size.width, frame.size.height).toRect());
        return;
    }
    const auto* superView = qobject_cast<const View*>(parent);
    // toRect() rounds to whole pixels, so frame() may return slightly different numbers from a
    // fractional frame set here.
    setGeometry(rectToQt(frame, parent->height(), superView && superView->isFlipped()).toRect());
}

// Keeps the origin in the frame's own coordinates, whereas QWidget::resize() would keep Qt's top
// left corner.
void View::setFrameSize(Size size) { setFrame(Rect(frame().origin, size)); }

void View::setFrameOrigin(Point origin) { setFrame(Rect(origin, frame().size)); }

Window* View::window() const { return Window::windowForWidget(this); }

View* View::superview() const { return isWindow() ? nullptr : qobject_cast<View*>(parentWidget()); }

// A null view stands for the base coordinates. Two views should share a top-level widget, as the
// base point passed between them does not say which one it belongs to.
Point View::convertPointFromView(Point point, const View* view) const {
    return fromBase(this, view ? toBase(view, point) : point);
}

Point View::convertPointToView(Point point, const View* view) const {
    const Point base = toBase(this, point);
    return view ? fromBase(view, base) : base;
}

Size View::convertSizeFromView(Size size, const View*) const { return size; }

Size View::convertSizeToView(Size size, const View*) const { return size; }

Rect View::convertRectFromView(const Rect& rect, const View* view) const {
    return rectThrough(rect, [&](Point p) { return convertPointFromView(p, view); });
}

Rect View::convertRectToView(const Rect& rect, const View* view) const {
    return rectThrough(rect, [&](Point p) { return convertPointToView(p, view); });
}

void View::setNeedsDisplay(bool flag) {
    if (flag) update();
}

// toAlignedRect() grows outward to whole pixels, so partly covered edge pixels are repainted too.
void View::setNeedsDisplayInRect(const Rect& rect) { update(viewRectToQt(this, rect).toAlignedRect()); }

TrackingRectTag View::addTrackingRect(const Rect& rect, View* owner, void* userData, bool assumeInside) {
    // Without this attribute Qt sends no hover events, and crossings inside the view would go
    // unnoticed while no button is held and mouse tracking is off.
    setAttribute(Qt::WA_Hover, true);
    const TrackingRectTag tag = nextTrackingTag_++;
    // assumeInside is the starting state: when true, a pointer already inside causes no entered
    // message, and the first one sent is for leaving.
    trackingRects_.push_back(TrackingRect{tag, rect, owner, userData, assumeInside});
    return tag;
}

void View::removeTrackingRect(TrackingRectTag tag) {
    std::erase_if(trackingRects_, [tag](const TrackingRect& t) { return t.tag == tag; });
}

// These defaults report the event as not handled. An override that does not call them leaves
// handled_ true and so takes the event.
void View::mouseDown(const Event&) { handled_ = false; }
void View::mouseUp(const Event&) { handled_ = false; }
void View::mouseDragged(const Event&) { handled_ = false; }
void View::rightMouseDown(const Event&) { handled_ = false; }
void View::mouseMoved(const Event&) { handled_ = false; }
void View::keyDown(const Event&) { handled_ = false; }
void View::mouseEntered(const Event&) {}
void View::mouseExited(const Event&) {}
void View::drawRect(const Rect&) {}

void View::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // Declared after the painter, so it is destroyed before it.
    GraphicsContextScope scope(painter, height(), isFlipped());
    drawRect(viewRectFromQt(this, QRectF(event->rect())));
}

bool View::dispatch(const Event& event) {
    void (View::*handler)(const Event&) = nullptr;
    switch (event.type) {
        case EventType::LeftMouseDown:
            handler = &View::mouseDown;
            break;
        case EventType::LeftMouseUp:
            handler = &View::mouseUp;
            break;
        case EventType::LeftMouseDragged:
            handler = &View::mouseDragged;
            break;
        case EventType::RightMouseDown:
            handler = &View::rightMouseDown;
            break;
        case EventType::MouseMoved:
            handler = &View::mouseMoved;
            break;
        case EventType::KeyDown:
            handler = &View::keyDown;
            break;
        default:
            return false;
    }
    CurrentEventScope scope(event);
    // Set before the call, so that a handler has to decline an event, not claim it.
    handled_ = true;
    (this->*handler)(event);
    return handled_;
}

// An event that has no translation or no handler gives false; the callers then ignore it, and Qt
// offers it to the parent widget.
bool View::deliver(QEvent* qtEvent) {
    auto event = eventFromQt(this, qtEvent);
    return event && dispatch(*event);
}

void View::mousePressEvent(QMouseEvent* e) { e->setAccepted(deliver(e)); }

void View::mouseReleaseEvent(QMouseEvent* e) { e->setAccepted(deliver(e)); }

void View::mouseMoveEvent(QMouseEvent* e) {
    const bool taken = deliver(e);
    // The handler runs before owners hear of crossings, and its answer is applied last.
    updateTrackingRects(e, e->position());
    e->setAccepted(taken);
}

void View::keyPressEvent(QKeyEvent* e) { e->setAccepted(deliver(e)); }

bool View::event(QEvent* e) {
    switch (e->type()) {
        case QEvent::Enter:
            updateTrackingRects(e, static_cast<QEnterEvent*>(e)->position());
            break;
        case QEvent::HoverMove:
        case QEvent::HoverEnter:
            updateTrackingRects(e, static_cast<QHoverEvent*>(e)->position());
            break;
        case QEvent::Leave:
        case QEvent::HoverLeave:
            // No position means outside every rectangle, so each one still marked inside gets its
            // exit.
            updateTrackingRects(e, std::nullopt);
            break;
        default:
            break;
    }
    return QWidget::event(e);
}

void View::updateTrackingRects(QEvent* qtEvent, std::optional<QPointF> localPosition) {
    if (trackingRects_.empty()) return;
    std::optional<Point> p;
    if (localPosition) p = viewPointFromQt(this, *localPosition);
    // Owners may add or remove rectangles while they are told; work on a copy of the tags.
    std::vector<TrackingRectTag> tags;
    for (const auto& t : trackingRects_) tags.push_back(t.tag);
    for (TrackingRectTag tag : tags) {
        auto it = std::find_if(trackingRects_.begin(), trackingRects_.end(),
                               [tag](const TrackingRect& t) { return t.tag == tag; });
        // An owner told earlier in this loop may have removed this rectangle.
        if (it == trackingRects_.end()) continue;
        const bool inside = p && it->rect.contains(*p);
        // The same movement can arrive as both a mouse move and a hover move; only a change of
        // state is reported.
        if (inside == it->inside) continue;
        // Stored before the owner is called, since the handler may change trackingRects_ and leave
        // the iterator invalid.
        it->inside = inside;
        // An owner that has been destroyed reads as null here; the state is still updated, but
        // nobody is told.
        QPointer<View> owner = it->owner;
        if (!owner) continue;
        Event event;
        event.type = inside ? EventType::MouseEntered : EventType::MouseExited;
        event.window = window();
        if (p) event.locationInWindow = convertPointToView(*p, nullptr);
        CurrentEventScope scope(event);
        if (inside)
            owner->mouseEntered(event);
        else
            owner->mouseExited(event);
    }
}

}  // namespace halverd
