// The pop-up: its frame, the mouse loop's phases, the keyboard loop and the selection under the
// pointer, driven by scripted events, a scripted pointer and the manual run-loop clock.
#include "support/PickerTesting.h"

#include <QCoreApplication>

#include "actions/AddUser/form/picker/PickerAccessibility.h"
#include "actions/AddUser/form/picker/UserPicturePickerGrid.h"

#include <QAccessible>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "toolkit/Screen.h"

using namespace halverd;
using namespace halverd::testing;

namespace {

// The pop-up of 16 pictures under the example well: x 102, y 340, 160 by 160; top at y 500.
constexpr Point kTopLeft{102, 500};
// Where the mouse goes down on the well.
constexpr Point kOnWell{130, 530};

// The fixture runs the two loops in two ways: pick() from the base goes through the controller's
// whole pick, while mouseLoop() and keyboardLoop() call a loop directly and return the position it
// chose, or -1 for no choice. The direct way needs prepare() first, because the loops use a window
// and grid that only a pick brings into being.
class UserPicturePickerLoopTest : public PickerTest {
protected:
    // A controller on `pictures` pictures whose pop-up window and grid exist (made by a cancelled
    // pick whose fade has run out), ready for a loop to run directly.
    void prepare(int pictures = 16) {
        makeController(pictures);
        // The pick ends in hover: the release on the well is a click, and Escape then cancels, so
        // the well keeps its picture.
        pick(mouse(EventType::LeftMouseDown, kOnWell),
             {at(EventType::LeftMouseUp, kOnWell), typed(KeyCharacter::Escape)});
        // The fade has to run out first, because both loops return -1 at once while an animation
        // runs.
        settle();
        // A failed ASSERT in a helper leaves the helper, not the test that called it, so a test
        // may still go on after a failure here.
        ASSERT_NE(controller_->uppWindow(), nullptr);
        ASSERT_FALSE(controller_->isAnimating());
        // Events still queued from the cancelled pick would otherwise be the first ones read by
        // the loop under test.
        EventQueue::shared().clear();
    }
    // Runs the mouse loop as if `opening` had just gone down on the well. The event is made
    // current for as long as `scope` lives, so the loop has to run inside this function. A
    // right-button script needs a RightMouseDown opening to go with its drags and releases.
    int64_t mouseLoop(std::vector<Step> steps, EventType opening = EventType::LeftMouseDown) {
        script(std::move(steps));
        // The scripted pointer keeps its place between calls, so each run puts it back on the well
        // before it starts.
        EventQueue::shared().setScriptedPointerLocation(kOnWell);
        const Event down = mouse(opening, kOnWell);
        CurrentEventScope scope(down);
        return controller_->runEventLoop();
    }
    // The keyboard counterpart of mouseLoop(). It opens with Enter, which the loop does not count
    // as an accept key, so the opening key cannot be confused with a choice.
    int64_t keyboardLoop(std::vector<Step> steps) {
        script(std::move(steps));
        const Event enter = key(QString(QChar(KeyCharacter::Enter)));
        CurrentEventScope scope(enter);
        return controller_->runKeyboardEventLoop();
    }
    // Returns the lit positions in ascending order, empty when none is lit. A list and not a
    // single position, so that a highlight left behind on a second cell makes a comparison fail.
    std::vector<int64_t> highlighted() const {
        std::vector<int64_t> positions;
        const auto& cells = controller_->uppGrid()->cells();
        for (size_t i = 0; i < cells.size(); ++i)
            if (cells[i]->isHighlighted()) positions.push_back(int64_t(i));
        return positions;
    }
    // Rows count from the top and columns from the left, so in the grid of 16 cell(1, 3) is
    // position 1 * 4 + 3 = 7. The result holds only while the pop-up's top-left corner is at
    // kTopLeft; a test that moves the form cannot use it.
    Point cell(int row, int column) const { return cellCentre(kTopLeft, row, column); }
};

// Checks the frame before and after the grid exists, then after the form has moved. Screen y grows
// upwards, so a pop-up 160 high with its top at 500 has its origin at 340.
TEST_F(UserPicturePickerLoopTest, PopUpHangsBelowTheWellAndFollowsIt) {
    makeController(16);
    EXPECT_EQ(controller_->windowFrameForView(well_), Rect(102, 500, 0, 0)) << "no grid yet: no size";
    pick(mouse(EventType::LeftMouseDown, kOnWell), {at(EventType::LeftMouseUp, kOnWell), typed(KeyCharacter::Escape)});
    EXPECT_EQ(controller_->uppWindow()->frame(), Rect(102, 340, 160, 160));
    EXPECT_EQ(controller_->windowFrameForView(well_), Rect(102, 340, 160, 160));
    EXPECT_EQ(controller_->uppWindow()->parentWindow(), nullptr) << "detached after the loop";
    EXPECT_TRUE(controller_->uppWindow()->isVisible()) << "the fade hides it, not the loop";
    // Running the fade to its end is what hides the window; up to here it is detached but still
    // visible.
    settle();
    EXPECT_FALSE(controller_->uppWindow()->isVisible());

    // The form moves: the next pick places the pop-up anew.
    formWindow_->setFrame(Rect(kFormContent.minX() + 30, kFormContent.minY() - 20, 300, 300), false);
    // The form moved by +30 and -20, so the press moves with it, and the expected frame goes from
    // (102, 340) to (132, 320) at the same size.
    const Point onWell{kOnWell.x + 30, kOnWell.y - 20};
    pick(mouse(EventType::LeftMouseDown, onWell), {at(EventType::LeftMouseUp, onWell), typed(KeyCharacter::Escape)});
    EXPECT_EQ(controller_->uppWindow()->frame(), Rect(132, 320, 160, 160));
    settle();
    // The fade must leave the window opaque once it is hidden, or the next opening would show a
    // transparent pop-up.
    EXPECT_DOUBLE_EQ(controller_->uppWindow()->alphaValue(), 1.0);

    // A well in no window has no frame.
    UPPImageView loose;
    EXPECT_EQ(controller_->windowFrameForView(&loose), Rect());
}

TEST_F(UserPicturePickerLoopTest, PopUpKeepsToTheScreen) {
    // A screen whose visible frame ends just below the well: the pop-up is pushed up into it.
    Screen::setScreensForTesting({std::make_shared<Screen>(Rect(0, 0, 1280, 1024), Rect(0, 380, 1280, 644))});
    // Without the limit the frame would start at y 340, which is 40 below the visible frame's
    // lower edge at 380. It is moved up by those 40 points and keeps its full 160 by 160 size.
    makeController(16);
    pick(mouse(EventType::LeftMouseDown, kOnWell), {at(EventType::LeftMouseUp, kOnWell), typed(KeyCharacter::Escape)});
    EXPECT_EQ(controller_->uppWindow()->frame(), Rect(102, 380, 160, 160));
}

// The mouse loop, phase by phase. Screen points: the well at kOnWell; cells by (row, column).
TEST_F(UserPicturePickerLoopTest, MouseLoopPhases) {
    // One pop-up serves all the cases, so each must leave the loop in a state from which the next
    // can start.
    prepare(16);
    const Point outside{400, 200};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int64_t expected;
        EventType opening = EventType::LeftMouseDown;
    };
    // Three points on each axis is about 4.24 in a straight line, yet the case that uses it
    // expects a click. The drag limit is therefore tested per axis, and 3 itself is still within
    // it.
    const Point onWell3{kOnWell.x + 3, kOnWell.y - 3};
    // Expected values are row * 4 + column, or -1 for no choice. In the drag phase the choice
    // follows drag events and not the pointer's place at release, which is why the cases that move
    // the pointer by a call, with no drag event over a picture, end at -1.
    const Case cases[] = {
        {"click, move over a picture, click it",
         {at(EventType::LeftMouseUp, kOnWell), at(EventType::MouseMoved, cell(1, 1)),
          at(EventType::LeftMouseDown, cell(1, 1)), at(EventType::LeftMouseUp, cell(1, 1))},
         5},
        {"click, then click outside the grid",
         {at(EventType::LeftMouseUp, kOnWell), at(EventType::MouseMoved, outside),
          at(EventType::LeftMouseDown, outside), at(EventType::LeftMouseUp, outside)},
         -1},
        {"hold still for 0.5 s with the pointer over a picture, release",
         {call([this] { EventQueue::shared().setScriptedPointerLocation(cell(0, 2)); }), wait(0.5),
          at(EventType::LeftMouseUp, cell(0, 2))},
         -1},
        {"drag exactly 3 points, release: a click, hover follows",
         {at(EventType::LeftMouseDragged, onWell3), at(EventType::LeftMouseUp, onWell3),
          at(EventType::MouseMoved, cell(0, 2)), at(EventType::LeftMouseDown, cell(0, 2)),
          at(EventType::LeftMouseUp, cell(0, 2))},
         2},
        {"drag past 3 points, over a picture, release there",
         {at(EventType::LeftMouseDragged, Point{kOnWell.x, kOnWell.y - 3.5}),
          at(EventType::LeftMouseDragged, cell(1, 3)), at(EventType::LeftMouseUp, cell(1, 3))},
         7},
        {"drag past 3 points, release without a further drag: the start selection",
         {at(EventType::LeftMouseDragged, Point{kOnWell.x + 4, kOnWell.y}),
          call([this] { EventQueue::shared().setScriptedPointerLocation(cell(2, 2)); }),
          at(EventType::LeftMouseUp, cell(2, 2))},
         -1},
        {"drag over a picture, then off the grid, release",
         {at(EventType::LeftMouseDragged, cell(0, 0)), at(EventType::LeftMouseDragged, outside),
          at(EventType::LeftMouseUp, outside)},
         -1},
        {"right button: click, move, right click",
         {at(EventType::RightMouseUp, kOnWell), at(EventType::MouseMoved, cell(3, 0)),
          at(EventType::RightMouseDown, cell(3, 0)), at(EventType::RightMouseUp, cell(3, 0))},
         12,
         EventType::RightMouseDown},
        {"right button: drag and release",
         {at(EventType::RightMouseDragged, Point{kOnWell.x + 10, kOnWell.y}),
          at(EventType::RightMouseDragged, cell(2, 1)), at(EventType::RightMouseUp, cell(2, 1))},
         9,
         EventType::RightMouseDown},
        {"right button: hold, then drag in tracking",
         {wait(0.5), at(EventType::RightMouseDragged, cell(3, 3)), at(EventType::RightMouseUp, cell(3, 3))},
         15,
         EventType::RightMouseDown},
        {"hover: other keys, keys without characters and notices change nothing",
         {at(EventType::LeftMouseUp, kOnWell), at(EventType::MouseMoved, cell(0, 1)),
          ScriptedEventSource::event(key(QStringLiteral("a"))), ScriptedEventSource::event(key(QString())),
          ScriptedEventSource::event(toolkitDefined()), at(EventType::LeftMouseDown, cell(0, 1)),
          at(EventType::LeftMouseUp, cell(0, 1))},
         1},
        {"hover: Escape cancels",
         {at(EventType::LeftMouseUp, kOnWell), at(EventType::MouseMoved, cell(0, 1)), typed(KeyCharacter::Escape)},
         -1},
        {"hover: another application comes to the front",
         {at(EventType::LeftMouseUp, kOnWell), at(EventType::MouseMoved, cell(0, 1)), otherApplicationActivates()},
         -1},
        {"hover: a click pressed in hover is tracked: a drag moves the choice",
         {at(EventType::LeftMouseUp, kOnWell), at(EventType::MouseMoved, cell(0, 1)),
          at(EventType::LeftMouseDown, cell(0, 1)), at(EventType::LeftMouseDragged, cell(1, 2)),
          at(EventType::LeftMouseUp, cell(1, 2))},
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case in which another application comes to the front leaves it there, and that would
        // cancel the cases after it.
        Workspace::setScriptedFrontmostApplication(Workspace::currentApplication());
        EXPECT_EQ(mouseLoop(c.steps, c.opening), c.expected);
        // An early return could still give the expected -1, so the script must also have been used
        // up.
        EXPECT_EQ(scriptLeft(), 0u) << "the loop ended before the script did";
        // Whichever phase the loop ended in, it must have stopped the periodic events, or they
        // would go on arriving in the host's queue.
        EXPECT_FALSE(EventQueue::shared().periodicEventsRunning());
        // Keeps events that one case left in the queue from being read by the next.
        EventQueue::shared().clear();
    }
}

// Looks at the window's mouse-moved setting and the highlight from inside the loop, at one point
// in the press and three in hover, then checks the setting after each way out.
TEST_F(UserPicturePickerLoopTest, ClickLeavesThePopUpHoveringWithMouseMovedOnAndHighlights) {
    prepare(16);
    // Starting from false makes the change visible: the first look, during the press, must still
    // find it off.
    formWindow_->setAcceptsMouseMovedEvents(false);
    // Hover switches mouse-moved events on, and every way out of it switches them off.
    std::vector<bool> accepting;
    std::vector<std::vector<int64_t>> lit;
    // Runs as a script step, so it sees the state between two events while the loop is still open.
    // Each call adds one entry to both lists, which keeps them in step.
    auto look = [&] {
        accepting.push_back(formWindow_->acceptsMouseMovedEvents());
        lit.push_back(highlighted());
    };
    EXPECT_EQ(
        mouseLoop({call(look), at(EventType::LeftMouseUp, kOnWell), call(look), at(EventType::MouseMoved, cell(2, 3)),
                   call(look), at(EventType::MouseMoved, Point{400, 200}), call(look), typed(KeyCharacter::Escape)}),
        -1);
    EXPECT_EQ(accepting, (std::vector<bool>{false, true, true, true}));
    EXPECT_FALSE(formWindow_->acceptsMouseMovedEvents());
    // Both starting values are tried because leaving hover switches the setting off even when it
    // was on before; it is not put back to the earlier value.
    for (bool before : {false, true}) {
        formWindow_->setAcceptsMouseMovedEvents(before);
        EXPECT_EQ(mouseLoop({at(EventType::LeftMouseUp, kOnWell), otherApplicationActivates()}), -1);
        EXPECT_FALSE(formWindow_->acceptsMouseMovedEvents());
        // Puts this application back in front; otherwise the next loop would start with the other
        // one still there.
        Workspace::setScriptedFrontmostApplication(Workspace::currentApplication());
        formWindow_->setAcceptsMouseMovedEvents(before);
        // The second press is made in hover and lands on the well, outside the grid, so its
        // release ends the loop with no choice.
        EXPECT_EQ(mouseLoop({at(EventType::LeftMouseUp, kOnWell), at(EventType::LeftMouseDown, kOnWell),
                             at(EventType::LeftMouseUp, kOnWell)}),
                  -1);
        EXPECT_FALSE(formWindow_->acceptsMouseMovedEvents());
        formWindow_->setAcceptsMouseMovedEvents(before);
        // Holding for 0.5 s goes from the press straight to tracking, so hover is never entered
        // and the setting keeps the value it had.
        EXPECT_EQ(mouseLoop({wait(0.5), at(EventType::LeftMouseUp, kOnWell)}), -1);
        EXPECT_EQ(formWindow_->acceptsMouseMovedEvents(), before) << "no hover, no change";
    }
    // One entry for each look: press, hover before a move, pointer on cell (2, 3) which is 2 * 4 +
    // 3 = 11, and pointer off the grid, which must clear the highlight again.
    EXPECT_EQ(lit, (std::vector<std::vector<int64_t>>{{}, {}, {11}, {}}));
}

TEST_F(UserPicturePickerLoopTest, PeriodicEventsStartAfterHalfASecondThenEveryTenth) {
    prepare(16);
    std::vector<bool> running;
    auto look = [&] { running.push_back(EventQueue::shared().periodicEventsRunning()); };
    // 0.49 s: still the press phase, a release is a click; nothing periodic was queued yet.
    EXPECT_EQ(mouseLoop({wait(0.49), call(look), at(EventType::LeftMouseUp, kOnWell), call(look),
                         typed(KeyCharacter::Escape)}),
              -1);
    // Running is already true before the first periodic event is due, since it tells that they
    // have been started, not that one has arrived. The release that turns the press into a click
    // stops them, so the look in hover finds false.
    EXPECT_EQ(running, (std::vector<bool>{true, false}));
}

// Escape cancels in hover but not while the button is held. The first one comes in the press
// phase; the drag to cell (0, 3) goes past the limit and starts tracking, where the second one
// comes. The last drag still decides the result: row 1, column 0 is position 4.
TEST_F(UserPicturePickerLoopTest, EscapeDuringPressAndTrackingStaysQueuedForTheHost) {
    prepare(16);
    EXPECT_EQ(mouseLoop({typed(KeyCharacter::Escape), at(EventType::LeftMouseDragged, cell(0, 3)),
                         typed(KeyCharacter::Escape), at(EventType::LeftMouseDragged, cell(1, 0)),
                         at(EventType::LeftMouseUp, cell(1, 0))}),
              4);
    // Both keys must still be there after the loop, neither used up nor merged into one.
    const auto& left = EventQueue::shared().pending();
    ASSERT_EQ(left.size(), 2u);
    for (const Event& e : left) EXPECT_EQ(e.charactersIgnoringModifiers, QString(QChar(KeyCharacter::Escape)));
}

TEST_F(UserPicturePickerLoopTest, LoopsEndAtOnceWhileAnAnimationRuns) {
    prepare(16);
    // Starts a fade by hand and does not settle it, so both loops below meet a running animation.
    controller_->fadeOutWindow(nullptr);
    ASSERT_TRUE(controller_->isAnimating());
    // One event that either loop would read if it began to wait; the count below shows that
    // neither did.
    script({at(EventType::LeftMouseUp, kOnWell)});
    {
        const Event down = mouse(EventType::LeftMouseDown, kOnWell);
        CurrentEventScope scope(down);
        EXPECT_EQ(controller_->runEventLoop(), -1);
    }
    {
        const Event enter = key(QString(QChar(KeyCharacter::Enter)));
        CurrentEventScope scope(enter);
        EXPECT_EQ(controller_->runKeyboardEventLoop(), -1);
    }
    EXPECT_EQ(scriptLeft(), 1u) << "no event consumed";
    EXPECT_FALSE(EventQueue::shared().periodicEventsRunning());
}

// The loop starts on position 0, which is why an accept key alone gives 0. The arrow case goes
// right to 1, then down a row of four twice, to 5 and to 9.
TEST_F(UserPicturePickerLoopTest, KeyboardLoop) {
    prepare(16);
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int64_t expected;
    };
    const Point outside{400, 200};
    // A click here is judged by whether a drag came between press and release. Without one it acts
    // as an accept key for the highlighted picture, even off the grid or over another cell; with
    // one the pointer decides, so cell (3, 2) gives 3 * 4 + 2 = 14.
    const Case cases[] = {
        {"Return takes position 0", {typed(KeyCharacter::Return)}, 0},
        {"Space", {typed(KeyCharacter::Space)}, 0},
        {"line feed", {typed(KeyCharacter::LineFeed)}, 0},
        {"Escape", {typed(KeyCharacter::Escape)}, -1},
        {"Enter is no accept key", {typed(KeyCharacter::Enter), typed(KeyCharacter::Return)}, 0},
        {"arrows move the selection",
         {typed(KeyCharacter::RightArrow), typed(KeyCharacter::DownArrow), typed(KeyCharacter::DownArrow),
          typed(KeyCharacter::Return)},
         9},
        {"a key without characters is ignored",
         {ScriptedEventSource::event(key(QString())), typed(KeyCharacter::RightArrow), typed(KeyCharacter::Space)},
         1},
        {"a click without a drag takes the highlighted picture wherever it lands",
         {typed(KeyCharacter::RightArrow), typed(KeyCharacter::RightArrow), at(EventType::LeftMouseDown, outside),
          at(EventType::LeftMouseUp, outside)},
         2},
        {"a right click too",
         {typed(KeyCharacter::DownArrow), at(EventType::RightMouseDown, cell(3, 3)),
          at(EventType::RightMouseUp, cell(3, 3))},
         4},
        {"a click with a drag takes the picture under the pointer",
         {at(EventType::LeftMouseDown, cell(0, 0)), at(EventType::LeftMouseDragged, cell(3, 2)),
          at(EventType::LeftMouseUp, cell(3, 2))},
         14},
        {"another application comes to the front", {typed(KeyCharacter::RightArrow), otherApplicationActivates()}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace::setScriptedFrontmostApplication(Workspace::currentApplication());
        // A case can end with a cell still lit, so the shared grid is cleared before the next one
        // starts.
        controller_->uppGrid()->deselectAllCells();
        EXPECT_EQ(keyboardLoop(c.steps), c.expected);
        EXPECT_EQ(scriptLeft(), 0u);
        EventQueue::shared().clear();
    }
}

TEST_F(UserPicturePickerLoopTest, KeyboardLoopHighlightsPositionZeroThenFollowsTheKeys) {
    prepare(16);
    // The first look must then find {0} and not {0, 7}: the loop has to drop the old highlight
    // before it sets its own.
    controller_->uppGrid()->highlightCell(true, 7);  // left by an earlier pick cancelled in hover
    std::vector<std::vector<int64_t>> lit;
    auto look = [&] { lit.push_back(highlighted()); };
    // Down moves from 0 to 4 in a grid four wide, and the letter must leave the highlight there.
    EXPECT_EQ(keyboardLoop({call(look), typed(KeyCharacter::DownArrow), call(look), typed(u'x'), call(look),
                            typed(KeyCharacter::Escape)}),
              -1);
    EXPECT_EQ(lit, (std::vector<std::vector<int64_t>>{{0}, {4}, {4}}));
    EXPECT_EQ(highlighted(), (std::vector<int64_t>{4})) << "Escape leaves the highlight as it was";
}

TEST_F(UserPicturePickerLoopTest, SelectionUnderThePointerAtTheGridsEdges) {
    prepare(14);  // 4 by 4 cells; positions 14 and 15 are filler cells
    struct Case {
        Point screen;
        int64_t expected;
    };
    // The pop-up covers x 102 to 262 and y 340 to 500. A cell is found from the distance to the
    // top-left corner: (150, 340.1) is 48 across and 159.9 down, so column 1, row 3, position 13.
    // The left and top edges belong to the grid, the right and bottom ones do not.
    const Case cases[] = {
        {{102, 500}, 0},                           // the top-left corner is inside
        {{261.99, 340.01}, -1},                    // bottom row, last column: a filler cell
        {{262, 480}, -1},                          // exactly on the right edge: outside
        {{261.9, 480}, 3},      {{150, 340}, -1},  // exactly on the bottom edge: outside
        {{150, 340.1}, 13},     {{182, 350}, -1},  // position 14: filler
        {{101.9, 480}, -1},     {{142, 460}, 5},   // exactly on a cell corner: the cell below and right of it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.screen.x << "," << c.screen.y);
        EventQueue::shared().setScriptedPointerLocation(c.screen);
        EXPECT_EQ(controller_->trackGridSelection(), c.expected);
        // A point that gives -1 must also clear the highlight. The second case shows it, since the
        // first has just lit position 0.
        EXPECT_EQ(highlighted(), c.expected < 0 ? std::vector<int64_t>{} : std::vector<int64_t>{c.expected});
    }
}

TEST_F(UserPicturePickerLoopTest, APickHandsTheChoiceToTheFlashAndTheRestToTheHost) {
    makeController(16);
    const QString before = *well_->imagePath();
    // Position 13 is cell (3, 1), the one the script drags to and releases on: 3 * 4 + 1.
    const QString chosen = controller_->picturesArray()[13].path;
    pick(mouse(EventType::LeftMouseDown, kOnWell),
         {typed(u'q'), at(EventType::LeftMouseDragged, Point{kOnWell.x, kOnWell.y - 10}),
          at(EventType::LeftMouseDragged, cell(3, 1)), at(EventType::LeftMouseUp, cell(3, 1))});
    // The pick returns while the flash is still running, so the checks up to settle() see the
    // state between the choice and its effect.
    EXPECT_TRUE(controller_->isAnimating());
    ASSERT_EQ(EventQueue::shared().pending().size(), 1u) << "the key typed during the press is left for the host";
    EXPECT_EQ(EventQueue::shared().pending().front().characters, QStringLiteral("q"));
    EXPECT_EQ(*well_->imagePath(), before) << "the well takes the picture at the end of the flash";
    settle();
    EXPECT_EQ(*well_->imagePath(), chosen);
    EXPECT_FALSE(controller_->uppWindow()->isVisible());
}

TEST_F(UserPicturePickerLoopTest, AKeyDownOpensTheKeyboardLoop) {
    makeController(16);
    // Going right once before accepting gives picture 1, which shows that the opening Return only
    // opened the pop-up and was not also read as a choice of position 0.
    pick(key(QString(QChar(KeyCharacter::Return))), {typed(KeyCharacter::RightArrow), typed(KeyCharacter::Return)});
    settle();
    EXPECT_EQ(*well_->imagePath(), controller_->picturesArray()[1].path);
}

// Cancels the loop from a script step in each of its phases. What must hold is the order: the
// pop-up is gone and the pick has returned before the waiting work runs, and the well keeps its
// picture.
TEST_F(UserPicturePickerLoopTest, ALoopCancelledFromOutsideEndsAsACancelAndTheWaitingWorkRunsAfterIt) {
    makeController(16);
    const QString before = *well_->imagePath();
    EventQueue& queue = EventQueue::shared();
    int ran = 0;
    const auto cancel = call([&] {
        // The step runs while the loop waits for an event; a cancel made when no loop waits has no
        // effect, as the end of the test shows.
        ASSERT_TRUE(queue.isWaiting());
        queue.afterLoops([&] { ++ran; });
        queue.cancelLoops();
    });
    struct Case {
        const char* name;
        Event opening;
        std::vector<Step> steps;
    };
    // Each script brings the loop into the named phase and cancels there. In the keyboard and
    // tracking cases a picture is already selected by then, and the cancel must drop it.
    const std::vector<Case> cases = {
        {"keyboard", key(QString(QChar(KeyCharacter::Return))), {typed(KeyCharacter::RightArrow), cancel}},
        {"press", mouse(EventType::LeftMouseDown, kOnWell), {cancel}},
        {"hover", mouse(EventType::LeftMouseDown, kOnWell), {at(EventType::LeftMouseUp, kOnWell), cancel}},
        {"tracking", mouse(EventType::LeftMouseDown, kOnWell), {at(EventType::LeftMouseDragged, cell(1, 1)), cancel}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count starts anew for each case, so a value of 1 shows that the work ran once for
        // this cancel.
        ran = 0;
        pick(c.opening, c.steps);
        EXPECT_EQ(scriptLeft(), 0u);
        // Were the cancelled state to last beyond the loop, the next pick would end as soon as it
        // began.
        EXPECT_FALSE(queue.loopsCancelled()) << "the cancel ends with the loop";
        EXPECT_FALSE(queue.periodicEventsRunning());
        EXPECT_FALSE(UserPicturePickerCell::isFlashResultCell()) << "a cancel flashes nothing";
        EXPECT_FALSE(controller_->isAnimating()) << "the pop-up goes at once, with no fade";
        EXPECT_FALSE(controller_->uppWindow()->isVisible());
        EXPECT_EQ(ran, 0) << "the work waits for the host's loop";
        // Stands in for the host's event loop: the work has been posted to it, and this delivers
        // it.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(ran, 1);
        // Gives any animation that was wrongly started the time to finish, so a late change of the
        // well would show up here.
        settle();
        EXPECT_EQ(*well_->imagePath(), before);
        EXPECT_FALSE(controller_->uppWindow()->isVisible());
    }
    // With no loop waiting, a cancel does nothing and the work is only queued.
    queue.cancelLoops();
    EXPECT_FALSE(queue.loopsCancelled());
    queue.afterLoops([&] { ++ran; });
    QCoreApplication::sendPostedEvents();
    // One run from the last case, where the count had been reset, and one from the call just made.
    EXPECT_EQ(ran, 2);
}

TEST_F(UserPicturePickerLoopTest, WheelTurnsMadeWhileThePopUpIsOpenAreNotHandedBack) {
    makeController(16);
    Event wheel = mouse(EventType::ScrollWheel, kOnWell);
    wheel.scrollingDeltaY = -40;
    // The wheel is turned both before and after the key, so the single event left shows that the
    // wheel turns are taken out without disturbing what lies between them.
    pick(mouse(EventType::LeftMouseDown, kOnWell),
         {ScriptedEventSource::event(wheel), typed(u'q'), ScriptedEventSource::event(wheel),
          at(EventType::LeftMouseDragged, cell(1, 1)), at(EventType::LeftMouseUp, cell(1, 1))});
    ASSERT_EQ(EventQueue::shared().pending().size(), 1u);
    EXPECT_EQ(EventQueue::shared().pending().front().characters, QStringLiteral("q")) << "other input goes back";
}

TEST_F(UserPicturePickerLoopTest, AGridLargerThanTheScreenScrollsInsideThePopUp) {
    // 300 pictures (18 by 17 cells, 720 by 680 points) on an 800 by 600 screen.
    Screen::setScreensForTesting({std::make_shared<Screen>(Rect(0, 0, 800, 600), Rect(0, 0, 800, 600))});
    makeForm();
    formWindow_->setFrame(Rect(50, 250, 300, 300), false);
    makeController(300);
    const Rect visible(0, 0, 800, 600);
    // Grid coordinates, with y growing downwards from the first row. Position 299 is row 16,
    // column 11 (16 * 18 + 11), so its cell is at (440, 640).
    auto cellRect = [](int64_t p) { return Rect(40.0 * double(p % 18), 40.0 * double(p / 18), 40, 40); };
    // The intersection equals the cell only when the whole cell is shown, so one that is partly
    // cut off counts as out of view.
    auto inView = [&](int64_t p) {
        const Rect shown = controller_->uppGrid()->visibleRect();
        return Rect::intersection(shown, cellRect(p)) == cellRect(p);
    };
    std::vector<Step> steps;
    bool alwaysInView = true;
    // Starting on 0, 299 presses reach position 299 and cross every row end on the way. The check
    // after press i looks at cell i + 1; `i` is captured by value because the steps run later,
    // when this loop has ended.
    for (int i = 0; i < 299; ++i) {
        steps.push_back(typed(KeyCharacter::RightArrow));
        steps.push_back(call([&, i] { alwaysInView = alwaysInView && inView(i + 1); }));
    }
    steps.push_back(call([&] {
        UserPicturePickerGrid* grid = controller_->uppGrid();
        EXPECT_TRUE(controller_->gridScrolls());
        EXPECT_NE(controller_->uppWindow()->contentView(), grid) << "the grid is inside a scrolling view";
        const Rect frame = controller_->uppWindow()->frame();
        EXPECT_EQ(Rect::intersection(frame, visible), frame) << "the pop-up keeps to the screen";
        // The grid is 720 wide and the screen 800, so the columns fit; its 680 points of height do
        // not fit into 600, so only that direction needs scrolling.
        EXPECT_GE(frame.width(), 720) << "every column shows; only the rows scroll";
        EXPECT_EQ(highlighted(), std::vector<int64_t>{299});
        // 17 rows of 40 points end at 680.
        EXPECT_EQ(grid->visibleRect().maxY(), 680) << "scrolled to the bottom";
    }));
    // The wheel scrolls the grid without moving the highlight; Return picks the last picture.
    Event wheel = mouse(EventType::ScrollWheel, kOnWell);
    wheel.scrollingDeltaY = 80;
    steps.push_back(ScriptedEventSource::event(wheel));
    // A turn of 80 moves the view up from 680 to 600. The row of picture 299 spans 640 to 680 and
    // is now out of view, so the Return that follows also shows that the choice is the highlighted
    // cell, shown or not.
    steps.push_back(call([&] { EXPECT_EQ(controller_->uppGrid()->visibleRect().maxY(), 600); }));
    steps.push_back(typed(KeyCharacter::Return));
    pick(key(QString(QChar(KeyCharacter::Return))), steps);
    EXPECT_TRUE(alwaysInView) << "the highlighted cell is always in view";
    settle();
    EXPECT_EQ(*well_->imagePath(), controller_->picturesArray()[299].path);

    // Opened again, it starts at the top; the pointer over a part scrolled away picks nothing.
    pick(mouse(EventType::LeftMouseDown, kOnWell),
         {at(EventType::LeftMouseUp, kOnWell), call([&] {
              EXPECT_EQ(controller_->uppGrid()->visibleRect().minY(), 0);
              const Rect frame = controller_->uppWindow()->frame();
              // Just below the pop-up, over no cell it shows.
              EventQueue::shared().setScriptedPointerLocation(Point{frame.minX() + 20, frame.minY() - 5});
              // The grid goes on below the part that is shown, so the point would fall on a cell
              // if only the grid's own size were considered. The search has to stop at the visible
              // part.
              EXPECT_EQ(controller_->trackGridSelection(), -1);
          }),
          typed(KeyCharacter::Escape)});
}

TEST_F(UserPicturePickerLoopTest, AGridThatFitsIsThePopUpsContentAsBefore) {
    makeController(16);
    pick(mouse(EventType::LeftMouseDown, kOnWell), {at(EventType::LeftMouseUp, kOnWell), typed(KeyCharacter::Escape)});
    EXPECT_FALSE(controller_->gridScrolls());
    // With no scrolling view in between, the grid itself is the content, and its visible part is
    // its whole bounds.
    EXPECT_EQ(controller_->uppWindow()->contentView(), controller_->uppGrid());
    EXPECT_EQ(controller_->uppWindow()->frame(), Rect(102, 340, 160, 160));
    EXPECT_EQ(controller_->uppGrid()->visibleRect(), controller_->uppGrid()->bounds());
}

TEST_F(UserPicturePickerLoopTest, AnEmptyLibraryOpensNoPopUp) {
    // The folder is removed when this object goes out of scope, so it has to live until the pick
    // is over.
    QTemporaryDir empty;
    setenv("HALVERD_USER_PICTURES", empty.path().toLocal8Bit().constData(), 1);
    makeForm();
    controller_ = UserPicturePickerController::initWithImageView(well_);
    // The script is empty because no loop may start: with no pictures the pick has to return
    // before it makes a window.
    pick(mouse(EventType::LeftMouseDown, kOnWell), {});
    EXPECT_EQ(controller_->uppWindow(), nullptr);
    EXPECT_FALSE(controller_->isAnimating());
}

// A JPEG whose header reads (a picture of 1 by 1 pixel) but whose pixels do not decode: it names
// a quantization table it never defines.
void writeDamagedJpeg(const QString& path) {
    static const unsigned char bytes[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x01, 0x00,
                                          0x01, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xDA, 0x00, 0x08, 0x01,
                                          0x01, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0xFF, 0xD9};
    // Opening for writing truncates, so the whole picture saved earlier at this path is replaced.
    // The file is closed when `file` goes out of scope, so the bytes are on disk when the caller
    // goes on.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Follows one damaged picture from unknown to known. Until it is drawn it is offered like the
// others; once drawing has failed, the grid, accessibility, the keys and the pointer must all
// treat it as not selectable, though it keeps its cell.
TEST_F(UserPicturePickerLoopTest, APictureFoundDamagedWhenDrawnCannotBeChosen) {
    installPickerAccessibility();  // as the form does
    QTemporaryDir folder;
    makePictureFolder(folder, 3);
    const QString damaged = folder.filePath(QStringLiteral("damaged.jpg"));
    // Whole while the well draws its picture at random (a damaged one it tried would be known
    // as such, and left out of the library at once); damaged once the library is listed.
    {
        QImage whole(8, 8, QImage::Format_RGB32);
        whole.fill(Qt::gray);
        ASSERT_TRUE(whole.save(damaged, "jpg"));
    }
    setenv("HALVERD_USER_PICTURES", folder.path().toLocal8Bit().constData(), 1);
    makeForm();
    controller_ = UserPicturePickerController::initWithImageView(well_);
    ASSERT_TRUE(well_->imagePath());
    // Kept for the last check: no step below may change the well.
    const QString inWell = *well_->imagePath();
    writeDamagedJpeg(damaged);
    // Open once and cancel: the library is checked, the grid made.
    pick(mouse(EventType::LeftMouseDown, kOnWell), {at(EventType::LeftMouseUp, kOnWell), typed(KeyCharacter::Escape)});
    settle();
    EventQueue::shared().clear();
    UserPicturePickerGrid* grid = controller_->uppGrid();
    ASSERT_NE(grid, nullptr);
    const auto& library = controller_->picturesArray();
    ASSERT_EQ(library.size(), 4u) << "its header reads: it stays in the library";
    // The place of the damaged picture in the library is looked up and not assumed, so the checks
    // below are written for whichever position it has.
    int64_t k = -1;
    for (size_t i = 0; i < library.size(); ++i)
        if (library[i].path == damaged) k = int64_t(i);
    ASSERT_GE(k, 0);
    EXPECT_FALSE(library[size_t(k)].image->hasDecodedPixels());
    EXPECT_TRUE(grid->offersPicture(k)) << "nothing is decoded to find out before it is drawn";

    (void)grid->grab();  // the first paint decodes what the cells show
    EXPECT_TRUE(library[size_t(k)].image->isKnownNotToDecode());
    for (int64_t p = 0; p < 4; ++p) EXPECT_EQ(grid->offersPicture(p), p != k) << p;
    // Assistive technology must get the same answer as the grid: the picture is still listed as a
    // child, so the count stays 4, but it is not selectable.
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(grid);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->childCount(), 4);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(list->child(p)->state().selectable, p != k) << p;

    // Keys: the highlight starts on and walks over the pictures that draw; Return takes the last.
    std::vector<int64_t> lit;
    // Notes the one highlighted position, or -2 when none or several are lit, a value that can
    // match no position.
    auto look = [&] {
        const std::vector<int64_t> now = highlighted();
        lit.push_back(now.size() == 1 ? now.front() : -2);
    };
    std::vector<int64_t> offered;
    for (int64_t p = 0; p < 4; ++p)
        if (p != k) offered.push_back(p);
    // Three moves to the right over three offered pictures: the third has nowhere to go and must
    // stay. With the damaged one at 0 the highlight runs 1, 2, 3, 3; with it at 3 it runs 0, 1, 2,
    // 2, never stepping onto it.
    EXPECT_EQ(keyboardLoop({call(look), typed(KeyCharacter::RightArrow), call(look), typed(KeyCharacter::RightArrow),
                            call(look), typed(KeyCharacter::RightArrow), call(look), typed(KeyCharacter::Return)}),
              offered.back());
    EXPECT_EQ(lit, (std::vector<int64_t>{offered[0], offered[1], offered[2], offered[2]}));

    // The pointer: no highlight over it, and a click on it ends as a cancel; the well keeps its picture.
    const Point over = cell(int(k / 2), int(k % 2));
    EventQueue::shared().setScriptedPointerLocation(over);
    // The pointer is well inside a cell that holds a picture, so the -1 comes from the picture not
    // being offered and not from the place.
    EXPECT_EQ(controller_->trackGridSelection(), -1);
    EXPECT_TRUE(highlighted().empty());
    pick(mouse(EventType::LeftMouseDown, kOnWell),
         {at(EventType::LeftMouseUp, kOnWell), at(EventType::MouseMoved, over), at(EventType::LeftMouseDown, over),
          at(EventType::LeftMouseUp, over)});
    EXPECT_FALSE(UserPicturePickerCell::isFlashResultCell()) << "nothing flashes";
    settle();
    EXPECT_EQ(*well_->imagePath(), inWell);
    // The click on the damaged picture must itself end the loop, with both its press and its
    // release read.
    EXPECT_EQ(scriptLeft(), 0u);
}

}  // namespace
