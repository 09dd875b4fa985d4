#pragma once
// Rendering views into images, for tests that check what is drawn on the pixels.
#include <QColor>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>

namespace halverd::testing {

// The view drawn (without a window background) over a plain backdrop.
inline QImage renderView(QWidget* view, QColor backdrop = Qt::white) {
    QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(backdrop);
    view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Colors equal within a small tolerance per channel (rounding of blending).
inline ::testing::AssertionResult sameColor(QColor actual, QColor expected, int tolerance = 2) {
    const bool same = std::abs(actual.red() - expected.red()) <= tolerance &&
                      std::abs(actual.green() - expected.green()) <= tolerance &&
                      std::abs(actual.blue() - expected.blue()) <= tolerance &&
                      std::abs(actual.alpha() - expected.alpha()) <= tolerance;
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "color (" << actual.red() << ", " << actual.green() << ", " << actual.blue()
                                         << ", " << actual.alpha() << "), expected (" << expected.red() << ", "
                                         << expected.green() << ", " << expected.blue() << ", " << expected.alpha()
                                         << ")";
}

// The pixel's color in straight (not premultiplied) form.
inline QColor pixelAt(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

// `over` laid over `under` with an opacity, per channel.
inline QColor blend(QColor over, double opacity, QColor under) {
    auto mix = [&](int a, int b) { return int(a * opacity + b * (1 - opacity) + 0.5); };
    return QColor(mix(over.red(), under.red()), mix(over.green(), under.green()), mix(over.blue(), under.blue()));
}

}  // namespace halverd::testing
