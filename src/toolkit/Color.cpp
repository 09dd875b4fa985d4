/*
 * Builds colors from the palette or a gray level, and hands them to the current graphics context
 * as its fill.
 */
#include "toolkit/Color.h"

#include "toolkit/GraphicsContext.h"

#include <QGuiApplication>
#include <QPalette>

namespace halverd {

namespace {
QPalette applicationPalette() {
    // Without a GUI application object, a default-constructed palette supplies the role colors.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return QGuiApplication::palette();
    return QPalette();
}
}  // namespace

Color Color::selectedMenuItemColor() {
    return Color(applicationPalette().color(QPalette::Active, QPalette::Highlight));
}

Color Color::windowBackgroundColor() { return Color(applicationPalette().color(QPalette::Active, QPalette::Window)); }

Color Color::clearColor() { return Color(QColor(0, 0, 0, 0)); }

Color Color::colorWithCalibratedWhite(double white, double alpha) {
    QColor c;
    // Out-of-range input is pinned, so a white of 1.5 gives 1.0; alpha is treated alike below.
    white = std::clamp(white, 0.0, 1.0);
    c.setRgbF(float(white), float(white), float(white), float(std::clamp(alpha, 0.0, 1.0)));
    return Color(c);
}

void Color::set() const {
    // With no current context, nothing is set.
    if (GraphicsContext* context = GraphicsContext::currentContext()) context->setFillColor(*this);
}

}  // namespace halverd
