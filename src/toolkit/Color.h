#pragma once
// Colors by role, taken from the application's palette, and calibrated gray levels.

#include <QColor>

namespace halverd {

class Color {
public:
    Color() = default;
    explicit Color(QColor c) : color_(c) {}

    // The fill behind a selected menu item (the palette's highlight).
    static Color selectedMenuItemColor();
    // The background of windows (the palette's window color).
    static Color windowBackgroundColor();
    // Fully transparent.
    static Color clearColor();
    // A gray level from 0 (black) to 1 (white) with an opacity from 0 to 1.
    static Color colorWithCalibratedWhite(double white, double alpha);

    // Makes this color the fill color of the current graphics context.
    void set() const;

    QColor qColor() const { return color_; }
    double alphaComponent() const { return color_.alphaF(); }
    friend bool operator==(const Color& a, const Color& b) { return a.color_ == b.color_; }

private:
    QColor color_ = Qt::transparent;
};

}  // namespace halverd
