// Keeping a frame on screen: the bounds are the visible frame of the screen, or its full frame
// when the window itself reaches beyond the visible one, or nothing without a screen.
#include "actions/AddUser/form/picker/WindowAdditions.h"

#include <gtest/gtest.h>

namespace halverd {
namespace {

class WindowAdditionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_shared<Screen>(Rect(0, 0, 800, 600), Rect(0, 40, 800, 560));
        Screen::setScreensForTesting({screen});
    }
    void TearDown() override { Screen::resetScreensForTesting(); }

    std::shared_ptr<Screen> screen;
};

TEST_F(WindowAdditionsTest, ConstrainsToTheVisibleFrame) {
    Window window(Rect(50, 100, 400, 300), false, true, false);
    ASSERT_EQ(window.frame(), Rect(50, 100, 400, 300));
    ASSERT_EQ(window.screen(), screen);
    struct Case {
        Rect proposed, expected;
    };
    const Case cases[] = {
        {Rect(700, 10, 160, 160), Rect(640, 40, 160, 160)},    // beyond the right edge and below the bottom
        {Rect(-50, 100, 900, 160), Rect(0, 100, 800, 160)},    // wider than the bounds
        {Rect(100, 500, 160, 160), Rect(100, 440, 160, 160)},  // above the top
        {Rect(102, 340, 160, 160), Rect(102, 340, 160, 160)},  // inside: unchanged
        {Rect(0, 40, 800, 560), Rect(0, 40, 800, 560)},        // touching every edge: unchanged
        {Rect(-10, 40, 160, 700), Rect(0, 40, 160, 560)},      // higher than the bounds, left of them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.proposed.minX() << ", " << c.proposed.minY());
        EXPECT_EQ(frameConstrainedToScreen(window, c.proposed, nullptr), c.expected);
        EXPECT_EQ(frameConstrainedToScreen(window, c.proposed, screen), c.expected);
    }
}

TEST_F(WindowAdditionsTest, AWindowBeyondTheVisibleFrameMayUseTheWholeScreen) {
    // The window reaches into the reserved bar at the bottom: the bounds become the full frame.
    Window window(Rect(50, 10, 400, 300), false, true, false);
    EXPECT_EQ(frameConstrainedToScreen(window, Rect(700, 10, 160, 160), nullptr), Rect(640, 10, 160, 160));
    EXPECT_EQ(frameConstrainedToScreen(window, Rect(100, 500, 160, 160), nullptr), Rect(100, 440, 160, 160));
    EXPECT_EQ(frameConstrainedToScreen(window, Rect(100, -5, 160, 160), nullptr), Rect(100, 0, 160, 160));
}

TEST_F(WindowAdditionsTest, TheReceivingWindowIsTestedNotTheFrame) {
    Window window(Rect(50, 100, 400, 300), false, true, false);
    // The proposed frame lies in the reserved bar; the window does not: the visible frame holds.
    EXPECT_EQ(frameConstrainedToScreen(window, Rect(100, 0, 160, 30), nullptr), Rect(100, 40, 160, 30));
}

TEST_F(WindowAdditionsTest, NoScreenGivesTheEmptyRectangle) {
    Window window(Rect(2000, 2000, 400, 300), false, true, false);  // on no screen
    EXPECT_EQ(window.screen(), nullptr);
    EXPECT_EQ(frameConstrainedToScreen(window, Rect(700, 10, 160, 160), nullptr), Rect(0, 0, 0, 0));
    // A screen given explicitly is used all the same.
    EXPECT_EQ(frameConstrainedToScreen(window, Rect(700, 10, 160, 160), screen), Rect(640, 10, 160, 160));

    Screen::setScreensForTesting({});
    Window anywhere(Rect(50, 100, 400, 300), false, true, false);
    EXPECT_EQ(frameConstrainedToScreen(anywhere, Rect(100, 100, 160, 160), nullptr), Rect(0, 0, 0, 0));
}

}  // namespace
}  // namespace halverd
