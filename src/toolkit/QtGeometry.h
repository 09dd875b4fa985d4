#pragma once
// The one place where the system's coordinates meet Qt's. The system speaks points with the
// origin at the bottom left and y upward (screens, window base coordinates, unflipped views); a
// flipped view has its origin at the top left and y downward, as Qt has everywhere. Every flip of
// y between the two happens in these functions and nowhere else.
//
// Screen coordinates: the system's y = 0 lies on the bottom edge of the primary screen; Qt's
// global y = 0 on its top edge. Window base coordinates: the origin at the bottom left of the
// window's content area. View coordinates: the origin at the bottom left of the view, or at the
// top left for a flipped view.

#include "toolkit/Geometry.h"

#include <QPointF>
#include <QRectF>
#include <QSizeF>

class QWidget;

namespace halverd {

class View;

namespace qtgeometry {

inline QSizeF toQt(Size s) { return QSizeF(s.width, s.height); }
inline Size fromQt(QSizeF s) { return Size{s.width(), s.height()}; }

// Within a container of the given height: between a y-up system rectangle or point and a y-down
// Qt one. A flipped container needs no flip; pass flipped = true for it.
QPointF pointToQt(Point p, double containerHeight, bool flipped = false);
Point pointFromQt(QPointF p, double containerHeight, bool flipped = false);
QRectF rectToQt(const Rect& r, double containerHeight, bool flipped = false);
Rect rectFromQt(const QRectF& r, double containerHeight, bool flipped = false);

// Screens: the height that Qt's global coordinates are flipped about (the bottom edge of the
// primary screen in Qt's global coordinates; 0 without a GUI application).
double desktopFlipHeight();
QPointF screenPointToQt(Point p);
Point screenPointFromQt(QPointF p);
QRectF screenRectToQt(const Rect& r);
Rect screenRectFromQt(const QRectF& r);

// Window base coordinates of a top-level widget (its content area) and Qt's widget-local ones.
QPointF basePointToQt(const QWidget* window, Point p);
Point basePointFromQt(const QWidget* window, QPointF p);

// A view's own coordinates (flipped or not) and Qt's widget-local ones of the same widget.
QPointF viewPointToQt(const View* view, Point p);
Point viewPointFromQt(const View* view, QPointF p);
QRectF viewRectToQt(const View* view, const Rect& r);
Rect viewRectFromQt(const View* view, const QRectF& r);

}  // namespace qtgeometry
}  // namespace halverd
