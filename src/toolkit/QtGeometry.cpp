/*
 * Converts points and rectangles between y-up system coordinates and Qt's y-down ones. The four
 * functions that take a container height do the arithmetic; the screen, base and view variants
 * only choose that height and whether to flip. Flipping twice about the same height gives the
 * start value, so each pair undoes itself as long as the height has not changed in between.
 */
#include "toolkit/QtGeometry.h"

#include "toolkit/View.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace halverd::qtgeometry {

QPointF pointToQt(Point p, double containerHeight, bool flipped) {
    return flipped ? QPointF(p.x, p.y) : QPointF(p.x, containerHeight - p.y);
}

Point pointFromQt(QPointF p, double containerHeight, bool flipped) {
    return flipped ? Point{p.x(), p.y()} : Point{p.x(), containerHeight - p.y()};
}

QRectF rectToQt(const Rect& r, double containerHeight, bool flipped) {
    if (flipped) return QRectF(r.origin.x, r.origin.y, r.size.width, r.size.height);
    // A rectangle's origin moves from its bottom edge to its top edge, so maxY is what gets
    // flipped: y = 10 and height 20 in a container of 100 give 100 - 30 = 70.
    return QRectF(r.origin.x, containerHeight - r.maxY(), r.size.width, r.size.height);
}

Rect rectFromQt(const QRectF& r, double containerHeight, bool flipped) {
    if (flipped) return Rect(r.x(), r.y(), r.width(), r.height());
    return Rect(r.x(), containerHeight - (r.y() + r.height()), r.width(), r.height());
}

double desktopFlipHeight() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return 0;
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) return 0;
    const QRect g = primary->geometry();
    // QRect::bottom() would be one less than this sum: a 1080 high screen at y = 0 flips about
    // 1080.
    return double(g.y()) + double(g.height());
}

QPointF screenPointToQt(Point p) { return pointToQt(p, desktopFlipHeight()); }
Point screenPointFromQt(QPointF p) { return pointFromQt(p, desktopFlipHeight()); }
QRectF screenRectToQt(const Rect& r) { return rectToQt(r, desktopFlipHeight()); }
Rect screenRectFromQt(const QRectF& r) { return rectFromQt(r, desktopFlipHeight()); }

// Without a window the height is 0, so y only changes sign.
QPointF basePointToQt(const QWidget* window, Point p) { return pointToQt(p, window ? window->height() : 0); }
Point basePointFromQt(const QWidget* window, QPointF p) { return pointFromQt(p, window ? window->height() : 0); }

QPointF viewPointToQt(const View* view, Point p) { return pointToQt(p, view->height(), view->isFlipped()); }
Point viewPointFromQt(const View* view, QPointF p) { return pointFromQt(p, view->height(), view->isFlipped()); }
QRectF viewRectToQt(const View* view, const Rect& r) { return rectToQt(r, view->height(), view->isFlipped()); }
Rect viewRectFromQt(const View* view, const QRectF& r) { return rectFromQt(r, view->height(), view->isFlipped()); }

}  // namespace halverd::qtgeometry
