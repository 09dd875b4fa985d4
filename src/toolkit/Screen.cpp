/*
 * Builds the list of screens anew from Qt at each call, converted to y-up coordinates, unless
 * tests have put in a list of their own. The main screen and the screen for a rectangle are both
 * picked from that list, so a test list governs them too.
 */
#include "toolkit/Screen.h"

#include "toolkit/QtGeometry.h"

#include <QGuiApplication>
#include <QScreen>

namespace halverd {

namespace {
std::optional<std::vector<std::shared_ptr<Screen>>>& testScreens() {
    static std::optional<std::vector<std::shared_ptr<Screen>>> screens;
    return screens;
}
}  // namespace

std::vector<std::shared_ptr<Screen>> Screen::screens() {
    // Tests the optional, not the vector: an empty test list is still returned, as no screens.
    if (testScreens()) return *testScreens();
    std::vector<std::shared_ptr<Screen>> result;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return result;
    QScreen* primary = QGuiApplication::primaryScreen();
    auto add = [&](QScreen* s) {
        result.push_back(std::make_shared<Screen>(qtgeometry::screenRectFromQt(QRectF(s->geometry())),
                                                  qtgeometry::screenRectFromQt(QRectF(s->availableGeometry())), s));
    };
    if (primary) add(primary);
    for (QScreen* s : QGuiApplication::screens())
        if (s != primary) add(s);
    return result;
}

std::shared_ptr<Screen> Screen::mainScreen() {
    auto all = screens();
    return all.empty() ? nullptr : all.front();
}

std::shared_ptr<Screen> Screen::screenForRect(const Rect& rect) {
    std::shared_ptr<Screen> best;
    double bestArea = 0;
    for (const auto& s : screens()) {
        const Rect common = Rect::intersection(rect, s->frame());
        const double area = common.width() * common.height();
        // Strictly greater, starting from 0: a rectangle that merely touches an edge finds no
        // screen, and on equal areas the screen earlier in the list wins.
        if (area > bestArea) {
            bestArea = area;
            best = s;
        }
    }
    return best;
}

void Screen::setScreensForTesting(std::vector<std::shared_ptr<Screen>> screens) { testScreens() = std::move(screens); }

void Screen::resetScreensForTesting() { testScreens().reset(); }

}  // namespace halverd
