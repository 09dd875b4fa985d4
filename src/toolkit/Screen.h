#pragma once
// Screens, in screen coordinates (origin at the bottom left of the primary screen, y upward).
// The full frame is the whole screen; the visible frame leaves out what the desktop reserves for
// its own panels and bars (Qt's available geometry). Tests replace the screens with their own,
// since Qt's offscreen platform reports both frames equal.

#include "toolkit/Geometry.h"

#include <memory>
#include <optional>
#include <vector>

class QScreen;

namespace halverd {

class Screen {
public:
    Screen(const Rect& frame, const Rect& visibleFrame, QScreen* qtScreen = nullptr)
        : frame_(frame), visibleFrame_(visibleFrame), qtScreen_(qtScreen) {}

    Rect frame() const { return frame_; }
    Rect visibleFrame() const { return visibleFrame_; }
    // The Qt screen behind it, or none for a screen made by a test.
    QScreen* qtScreen() const { return qtScreen_; }

    // Every screen, the primary one first; empty without a GUI application.
    static std::vector<std::shared_ptr<Screen>> screens();
    // The primary screen, or none.
    static std::shared_ptr<Screen> mainScreen();
    // The screen that holds the largest part of a rectangle in screen coordinates, or none when
    // the rectangle meets no screen.
    static std::shared_ptr<Screen> screenForRect(const Rect& rect);

    // Tests: these screens in place of Qt's until reset (an empty list means no screen at all).
    static void setScreensForTesting(std::vector<std::shared_ptr<Screen>> screens);
    static void resetScreensForTesting();

private:
    Rect frame_;
    Rect visibleFrame_;
    QScreen* qtScreen_ = nullptr;
};

}  // namespace halverd
