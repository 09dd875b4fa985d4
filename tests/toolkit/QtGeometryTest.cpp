// The system's coordinates against Qt's: screens, window base coordinates, flipped and unflipped
// views, and the toolkit events made from Qt's.
#include "actions/AddUser/form/picker/KeyWindow.h"
#include "toolkit/EventQueue.h"
#include "toolkit/QtEvents.h"
#include "toolkit/QtGeometry.h"
#include "toolkit/Screen.h"
#include "toolkit/View.h"
#include "toolkit/Window.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace halverd {
namespace {

// Checks the conversions between coordinates whose y runs up from the bottom left and Qt's, whose
// y runs down from the top left. A point passes from a view to the base coordinates of its window
// and from there to the screen, and the tests follow that path both ways with worked numbers.
// FlippedView changes nothing but its answer to isFlipped, which makes its own y run down from its
// top edge. The event tests then send Qt events through eventFromQt and check kind, characters,
// location, modifiers and time.
class FlippedView : public View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

TEST(QtGeometry, ScreenRectanglesFlipAboutThePrimaryScreen) {
    const double h = qtgeometry::desktopFlipHeight();
    ASSERT_GT(h, 0);
    // A rectangle's origin changes corner as well as direction: its top edge is at 340 + 160 =
    // 500, so Qt's y is h - 500. Leaving out the height would put it 160 too low.
    EXPECT_EQ(qtgeometry::screenRectToQt(Rect(100, 340, 160, 160)), QRectF(100, h - 500, 160, 160));
    EXPECT_EQ(qtgeometry::screenRectFromQt(QRectF(100, h - 500, 160, 160)), Rect(100, 340, 160, 160));
    // A point has no height to allow for, so Qt's top row, y 0, is simply h.
    EXPECT_EQ(qtgeometry::screenPointFromQt(QPointF(5, 0)), (Point{5, h}));

    // The real screens: full frame from Qt's geometry, the primary one at the origin.
    Screen::resetScreensForTesting();
    auto main = Screen::mainScreen();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->frame().origin, (Point{0, 0}));
    // The flip height has to be the height of the primary screen, or the conversions above would
    // be off by the difference.
    EXPECT_EQ(main->frame().height(), h);
}

TEST(QtGeometry, WindowFrameAndBaseCoordinates) {
    Window window(Rect(50, 400, 300, 200), true, true, false);
    EXPECT_EQ(window.frame(), Rect(50, 400, 300, 200));
    // With true as the first flag the frame has no decoration around it, so frame and content are
    // the same rectangle.
    EXPECT_EQ(window.contentRect(), Rect(50, 400, 300, 200));
    const double h = qtgeometry::desktopFlipHeight();
    // The top edge is at 400 + 200 = 600, which Qt counts down from the top as h - 600.
    EXPECT_EQ(window.widget()->geometry(), QRect(50, int(h) - 600, 300, 200));
    // Base coordinates start at the window's bottom left corner, so its origin is added: 50 + 10
    // and 400 + 20.
    EXPECT_EQ(window.convertBaseToScreen(Point{10, 20}), (Point{60, 420}));
    EXPECT_EQ(window.convertScreenToBase(Point{60, 420}), (Point{10, 20}));
    EXPECT_EQ(window.convertRectToScreen(Rect(1, 2, 3, 4)), Rect(51, 402, 3, 4));

    window.setFrame(Rect(102, 340, 160, 160), false);
    EXPECT_EQ(window.frame(), Rect(102, 340, 160, 160));

    // The scripted location is in screen coordinates; less the new frame origin it gives 112 - 102
    // = 10 and 490 - 340 = 150.
    EventQueue::shared().setScriptedPointerLocation(Point{112, 490});
    EXPECT_EQ(window.mouseLocationOutsideOfEventStream(), (Point{10, 150}));
    // The queue is shared by the whole process, so a location left set would reach later tests.
    EventQueue::shared().setScriptedPointerLocation(std::nullopt);
}

TEST(QtGeometry, ViewConversionsThroughTheWindow) {
    // A well of 60 by 60 at screen x 100..160, y 500..560, in a window whose content is at (50, 400).
    Window window(Rect(50, 400, 300, 200), false, true, false);
    auto* content = new View();
    window.setContentView(content);
    // The content view was made without a frame and takes the size of the window's content, with
    // its origin at zero.
    EXPECT_EQ(content->frame(), Rect(0, 0, 300, 200));
    auto* well = new View(Rect(50, 100, 60, 60), content);
    EXPECT_EQ(well->frame(), Rect(50, 100, 60, 60));
    EXPECT_EQ(well->window(), &window);
    EXPECT_EQ(well->superview(), content);

    // The corner rectangle above the well's top right corner, in screen coordinates.
    const Rect corner = window.convertRectToScreen(well->convertRectToView(Rect(60, 62, 1, 1), nullptr));
    // Through the null view, which means window base coordinates, (60, 62) becomes (110, 162);
    // adding the window's (50, 400) gives (160, 562).
    EXPECT_EQ(corner, Rect(160, 562, 1, 1));
    // A size has no position, so the offsets of view and window must not enter into it.
    EXPECT_EQ(well->convertSizeToView(Size{60, 60}, nullptr), (Size{60, 60}));
    EXPECT_EQ(well->convertPointFromView(Point{50, 100}, nullptr), (Point{0, 0}));

    // A flipped view inside: its origin is its top left corner.
    auto* flipped = new FlippedView(Rect(0, 0, 100, 50), content);  // at the bottom of the content
    // The view is 50 high and sits at the bottom, so its local y 0 is base y 50.
    EXPECT_EQ(flipped->convertPointToView(Point{0, 0}, nullptr), (Point{0, 50}));
    EXPECT_EQ(flipped->convertPointToView(Point{10, 40}, nullptr), (Point{10, 10}));
    // For a rectangle the far edge counts: it ends 10 + 20 = 30 below the top, so its lower edge
    // in the base is at 50 - 30 = 20. Converting the origin alone would give 40.
    EXPECT_EQ(flipped->convertRectToView(Rect(10, 10, 20, 20), nullptr), Rect(10, 20, 20, 20));
    // The point goes through the base: (1, 1) in the well is (51, 101) there, and 50 - 101 = -51
    // in the flipped view.
    EXPECT_EQ(flipped->convertPointFromView(Point{1, 1}, well), (Point{51, -51}));  // above it

    // A child of a flipped view has its frame in flipped coordinates.
    auto* inner = new View(Rect(5, 10, 20, 20), flipped);
    EXPECT_EQ(inner->frame(), Rect(5, 10, 20, 20));
    // The child spans 10 to 30 below the flipped view's top, and its own origin is its bottom left
    // corner, hence base y 50 - 30 = 20.
    EXPECT_EQ(inner->convertPointToView(Point{0, 0}, nullptr), (Point{5, 20}));
}

TEST(QtGeometry, ViewInNoWindow) {
    View alone(Rect(30, 70, 80, 40));
    EXPECT_EQ(alone.window(), nullptr);
    // Without a window or superview the frame stays as given, while the bounds start at zero.
    EXPECT_EQ(alone.frame(), Rect(30, 70, 80, 40));
    EXPECT_EQ(alone.bounds(), Rect(0, 0, 80, 40));
}

TEST(QtGeometry, ChildWindowsMoveWithTheirParent) {
    Window parent(Rect(50, 100, 300, 200), true, true, false);
    KeyWindow child(Rect(60, 40, 100, 100), true, true, false);
    parent.makeKeyAndOrderFront();
    child.makeKeyAndOrderFront();
    parent.addChildWindow(&child, WindowOrderingMode::Above);
    EXPECT_EQ(child.parentWindow(), &parent);
    parent.setFrame(Rect(70, 90, 300, 200), false);
    // The parent moved by (+20, -10), and the child follows by the same step, from (60, 40) to
    // (80, 30), keeping its size.
    EXPECT_EQ(child.frame(), Rect(80, 30, 100, 100));
    parent.removeChildWindow(&child);
    EXPECT_EQ(child.parentWindow(), nullptr);
    EXPECT_TRUE(parent.childWindows().empty());
    // The parent moves back, but the child is no longer attached and must stay where it is.
    parent.setFrame(Rect(50, 100, 300, 200), false);
    EXPECT_EQ(child.frame(), Rect(80, 30, 100, 100));

    EXPECT_TRUE(child.canBecomeKeyWindow());
    // The same flags as the child's, so the different answer comes from the class and not from how
    // the window was made.
    EXPECT_FALSE(Window(Rect(0, 0, 10, 10), true, true, false).canBecomeKeyWindow());
    child.setAlphaValue(0.6);
    EXPECT_EQ(child.alphaValue(), 0.6);
    // A decorated window's frame takes in its decoration; its content moves by the same amount.
    Window decorated(Rect(50, 100, 300, 200), false, true, false);
    decorated.makeKeyAndOrderFront();
    // Taken after the window is shown and compared by difference, because the size of the
    // decoration depends on the platform.
    const Rect before = decorated.contentRect();
    decorated.setFrame(Rect(decorated.frame().minX() + 20, decorated.frame().minY() - 10, 300, 200), false);
    EXPECT_EQ(decorated.contentRect().origin, (Point{before.minX() + 20, before.minY() - 10}));
    child.orderOut();
    EXPECT_FALSE(child.isVisible());
}

TEST(QtEvents, KeyCharacters) {
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        char16_t expected;
    };
    // Arrow keys bring no text, so their character must come from the key code. Return and the
    // keypad's Enter both bring "\r" and must still be told apart. Control-A brings the control
    // character 1 yet has to give 'a', while Shift keeps its effect and gives 'A'.
    const Case cases[] = {
        {Qt::Key_Up, Qt::NoModifier, QString(), KeyCharacter::UpArrow},
        {Qt::Key_Down, Qt::NoModifier, QString(), KeyCharacter::DownArrow},
        {Qt::Key_Left, Qt::NoModifier, QString(), KeyCharacter::LeftArrow},
        {Qt::Key_Right, Qt::NoModifier, QString(), KeyCharacter::RightArrow},
        {Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), KeyCharacter::Return},
        {Qt::Key_Enter, Qt::KeypadModifier, QStringLiteral("\r"), KeyCharacter::Enter},
        {Qt::Key_Backspace, Qt::NoModifier, QStringLiteral("\b"), KeyCharacter::Delete},
        {Qt::Key_Delete, Qt::NoModifier, QStringLiteral("\x7f"), KeyCharacter::ForwardDelete},
        {Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b"), KeyCharacter::Escape},
        {Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), KeyCharacter::Space},
        {Qt::Key_A, Qt::ControlModifier, QStringLiteral("\x01"), u'a'},
        {Qt::Key_A, Qt::ShiftModifier, QStringLiteral("A"), u'A'},
    };
    QWidget widget;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        QKeyEvent qt(QEvent::KeyPress, c.key, c.modifiers, c.text);
        auto event = eventFromQt(&widget, &qt);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->type, EventType::KeyDown);
        // Stops the test here if the string is empty, since the next line reads its first
        // character.
        ASSERT_EQ(event->charactersIgnoringModifiers.size(), 1);
        EXPECT_EQ(event->charactersIgnoringModifiers.at(0).unicode(), c.expected);
    }
}

TEST(QtEvents, MouseEventsInBaseCoordinates) {
    Window window(Rect(50, 400, 300, 200), false, true, false);
    auto* content = new View();
    window.setContentView(content);
    auto* well = new View(Rect(50, 100, 60, 60), content);
    struct Case {
        QEvent::Type type;
        Qt::MouseButton button;
        Qt::MouseButtons buttons;
        EventType expected;
    };
    // A move names no button of its own, so a drag is known by the buttons held. A release is the
    // other way round: the held set is already empty, and the button field tells left from right.
    const Case cases[] = {
        {QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, EventType::LeftMouseDown},
        {QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, EventType::RightMouseDown},
        {QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, EventType::LeftMouseUp},
        {QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, EventType::RightMouseUp},
        {QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, EventType::LeftMouseDragged},
        {QEvent::MouseMove, Qt::NoButton, Qt::RightButton, EventType::RightMouseDragged},
        {QEvent::MouseMove, Qt::NoButton, Qt::NoButton, EventType::MouseMoved},
    };
    for (const Case& c : cases) {
        // Qt's (10, 5) in the well is 5 below its top: (10, 55) in the well, (60, 155) in the base.
        QMouseEvent qt(c.type, QPointF(10, 5), well->mapToGlobal(QPointF(10, 5)), c.button, c.buttons, Qt::NoModifier);
        auto event = eventFromQt(well, &qt);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->type, c.expected);
        EXPECT_EQ(event->window, &window);
        EXPECT_EQ(event->locationInWindow, (Point{60, 155}));
    }
    QMouseEvent middle(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::MiddleButton, Qt::MiddleButton,
                       Qt::NoModifier);
    // Middle presses have no counterpart, and the caller gets an empty result that it must check
    // for.
    EXPECT_FALSE(eventFromQt(well, &middle));
    QEvent activation(QEvent::ApplicationActivate);
    // Other kinds of Qt event still give an event, of a generic type, and not an empty result.
    EXPECT_EQ(eventFromQt(well, &activation)->type, EventType::ToolkitDefined);
}

// Every kind of input that has them carries its modifiers and its time (Qt's milliseconds as
// seconds); the kinds are made in steps of their own, each of which must set both.
TEST(QtEvents, InputCarriesItsModifiersAndTime) {
    QWidget widget;
    const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::LeftButton, shift);
    // With the left button held, this move takes the drag path, not that of the press.
    QMouseEvent move(QEvent::MouseMove, QPointF(1, 1), QPointF(1, 1), Qt::NoButton, Qt::LeftButton, shift);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, shift, QStringLiteral("A"));
    QWheelEvent wheel(QPointF(1, 1), QPointF(1, 1), QPoint(), QPoint(0, 120), Qt::NoButton, shift, Qt::NoScrollPhase,
                      false);
    QInputEvent* const events[] = {&press, &move, &key, &wheel};
    for (QInputEvent* qt : events) {
        SCOPED_TRACE(int(qt->type()));
        // 2500 milliseconds make 2.5 seconds, which a double holds exactly, so the check below
        // needs no tolerance.
        qt->setTimestamp(2500);
        auto event = eventFromQt(&widget, qt);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->modifierFlags, shift);
        EXPECT_EQ(event->timestamp, 2.5);
    }
}

}  // namespace
}  // namespace halverd
