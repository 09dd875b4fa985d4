#pragma once
// Geometry of the system's code: points, sizes and rectangles in double precision. Screen and
// window coordinates have their origin at the bottom left with y growing upward; a flipped view
// (the picture grid) has its origin at the top left with y growing downward. Conversion to and
// from Qt's top-left coordinates lives in src/toolkit/QtGeometry.h and nowhere else.

#include <algorithm>

namespace halverd {

struct Point {
    double x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0, height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    Point origin;
    Size size;

    constexpr Rect() = default;
    constexpr Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}
    constexpr Rect(Point o, Size s) : origin(o), size(s) {}

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    bool isEmpty() const { return size.width <= 0 || size.height <= 0; }

    // A point is inside from the minimum edges up to, not on, the maximum edges.
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }

    // The common part of two rectangles; the empty rectangle at the origin when they are disjoint.
    static Rect intersection(const Rect& a, const Rect& b) {
        double x0 = std::max(a.minX(), b.minX()), y0 = std::max(a.minY(), b.minY());
        double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
        if (x1 <= x0 || y1 <= y0) return Rect();
        return Rect(x0, y0, x1 - x0, y1 - y0);
    }

    // Equality compares all four values.
    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace halverd
