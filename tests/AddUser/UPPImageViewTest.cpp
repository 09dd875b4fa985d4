// The picture well: its keys, its clicks, the action it sends, and the drop-down overlay it draws
// while the mouse is inside, checked on rendered pixels.
#include "actions/AddUser/form/picker/UPPImageView.h"
#include "support/Rendering.h"
#include "core/Bundle.h"
#include "toolkit/Window.h"

#include <QDialog>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace halverd {
namespace {

using halverd::testing::pixelAt;
using halverd::testing::renderView;
using halverd::testing::sameColor;

// Stands in for the object that gets the well's action. It keeps the argument of each call besides
// the count, so a test can check what was sent as well as how often.
struct Receiver {
    int calls = 0;
    std::vector<void*> arguments;
    void pickUserPicture(void* sender) {
        ++calls;
        arguments.push_back(sender);
    }
};

// A parent widget that records the keys its children pass on.
class KeyRecorder : public QWidget {
public:
    QList<int> keys;

protected:
    void keyPressEvent(QKeyEvent* e) override { keys.append(e->key()); }
};

// The bundle is loaded on the first call and shared by the later ones. value() is taken without a
// check, so the plug-in has to be built into the build directory before these tests run.
std::shared_ptr<Bundle> pluginBundle() {
    static auto bundle =
        Bundle::bundleWithPath(QStringLiteral(HALVERD_BUILD_PLUGIN_DIR "/AddUser.halverdaction")).value();
    return bundle;
}

// Both character fields get the same text, as for a key pressed without modifiers. The text may be
// empty or longer than one character, which a single real key seldom gives.
Event keyEvent(const QString& characters) {
    Event e;
    e.type = EventType::KeyDown;
    e.characters = e.charactersIgnoringModifiers = characters;
    return e;
}

class UPPImageViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The overlay's arrow is found through the bundle registered for the class, so this comes
        // before any rendering. Running it for each test also restores the registration after a
        // test that changed it.
        Bundle::registerClass(typeid(UPPImageView), pluginBundle());
        well.setFrame(Rect(0, 0, 80, 80));
        // A white picture: the overlay is checked over it.
        QImage white(80, 80, QImage::Format_ARGB32);
        // Opaque white gives the half-transparent overlay a known result: every covered pixel
        // outside the arrow turns to gray 191.
        white.fill(Qt::white);
        well.setImage(Image::imageWithQImage(white));
        well.setTarget(&receiver);
        well.setAction(&Receiver::pickUserPicture);
    }

    // The event is sent straight to the view, so the real pointer plays no part. The position is
    // in Qt's coordinates, with y growing downward from the top.
    void enter(View& view, QPointF at) {
        QEnterEvent e(at, view.mapToGlobal(at), view.mapToGlobal(at));
        QCoreApplication::sendEvent(&view, &e);
    }
    void leave(View& view) {
        QEvent e(QEvent::Leave);
        QCoreApplication::sendEvent(&view, &e);
    }
    // The well with the mouse inside, as its tracking rectangle reports it.
    void mouseInside(UPPImageView& view) {
        // The view is its own owner here, so the report arrives at its own mouse handling. The
        // last argument, false, says that the mouse starts outside, which makes the following
        // enter count as a change.
        view.addTrackingRect(view.bounds(), &view, nullptr, false);
        enter(view, QPointF(40, 40));
        ASSERT_TRUE(view.isMouseInside());
    }
    // The centre is covered by the overlay but lies clear of the arrow. The test relies on the
    // white picture from SetUp; with another picture, or none, the centre may differ from white
    // without any overlay.
    static bool hasOverlay(const QImage& image) { return !sameColor(pixelAt(image, 40, 40), Qt::white); }

    // Declared before the well, so it is destroyed after it and the well's target stays valid for
    // as long as the well exists.
    Receiver receiver;
    UPPImageView well;
};

TEST_F(UPPImageViewTest, KeyTable) {
    // sends tells whether the action goes out, taken whether dispatch reports the key as handled.
    // The deleting keys are taken without an action, so they stop at the well and do nothing.
    struct Case {
        QString characters;
        bool sends;
        bool taken;
    };
    const Case cases[] = {
        {QString(QChar(KeyCharacter::Enter)), true, true},
        {QString(QChar(KeyCharacter::Return)), true, true},
        {QStringLiteral(" "), true, true},
        {QString(QChar(KeyCharacter::Backspace)), false, true},
        {QString(QChar(KeyCharacter::Delete)), false, true},
        {QString(QChar(KeyCharacter::ForwardDelete)), false, true},
        {QString(QChar(KeyCharacter::LineFeed)), false, false},
        {QString(QChar(KeyCharacter::Escape)), false, false},
        {QStringLiteral("a"), false, false},
        {QStringLiteral("  "), false, false},  // two characters: the base handles them
        {QString(QChar(KeyCharacter::Return)) + QChar(KeyCharacter::Return), false, false},
        {QString(), false, false},
    };
    // The same table holds for a disabled well: its keys still send the action, unlike its clicks.
    for (bool enabled : {true, false}) {
        well.setEnabled(enabled);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << "enabled " << enabled << ", characters " << c.characters.toStdString());
            // One receiver serves all rows in both rounds, so its count starts afresh for each
            // key.
            receiver.calls = 0;
            EXPECT_EQ(well.dispatch(keyEvent(c.characters)), c.taken);
            EXPECT_EQ(receiver.calls, c.sends ? 1 : 0);
        }
    }
}

TEST_F(UPPImageViewTest, KeysFromQtReachTheActionOrThePartnerWidget) {
    KeyRecorder parent;
    // The parent shows which keys the well leaves alone: Qt passes an unaccepted key press on to
    // the parent widget, while a taken one stops at the well.
    well.setParent(&parent);
    QTest::keyClick(&well, Qt::Key_Return);
    QTest::keyClick(&well, Qt::Key_Enter);
    QTest::keyClick(&well, Qt::Key_Space);
    EXPECT_EQ(receiver.calls, 3);
    QTest::keyClick(&well, Qt::Key_Backspace);
    QTest::keyClick(&well, Qt::Key_Delete);
    EXPECT_TRUE(parent.keys.isEmpty());
    QTest::keyClick(&well, Qt::Key_A);
    QTest::keyClick(&well, Qt::Key_Escape);
    EXPECT_EQ(parent.keys, (QList<int>{Qt::Key_A, Qt::Key_Escape}));
    EXPECT_EQ(receiver.calls, 3);
    // The well is a member of the fixture, not a heap object. It must be detached before the local
    // parent is destroyed, because a QWidget deletes its children.
    well.setParent(nullptr);
}

TEST_F(UPPImageViewTest, ClicksSendTheActionOnlyWhenEnabled) {
    QTest::mouseClick(&well, Qt::LeftButton, {}, QPoint(40, 40));
    EXPECT_EQ(receiver.calls, 1);
    well.setEnabled(false);
    QTest::mouseClick(&well, Qt::LeftButton, {}, QPoint(40, 40));
    // Qt does not deliver mouse clicks to a disabled widget, so the event is also handed to
    // dispatch directly to reach the well's own check. It is reported as taken, but the count
    // stays at 1.
    Event down;
    down.type = EventType::LeftMouseDown;
    EXPECT_TRUE(well.dispatch(down));  // the click is taken all the same
    EXPECT_EQ(receiver.calls, 1);
}

TEST_F(UPPImageViewTest, ActionGoesWithAnEmptyArgumentToItsOwnTargetOnly) {
    Receiver other;
    UPPImageView otherWell;
    // Each well has its own target, so a click on one must not reach the receiver of the other.
    otherWell.setTarget(&other);
    otherWell.setAction(&Receiver::pickUserPicture);
    QTest::mouseClick(&well, Qt::LeftButton);
    ASSERT_EQ(receiver.arguments.size(), 1u);
    // The action's argument is null, not the well that sent it, so a receiver can't learn the
    // sender from it.
    EXPECT_EQ(receiver.arguments[0], nullptr);
    EXPECT_EQ(other.calls, 0);

    UPPImageView untargeted;  // no target: nothing is sent, nothing breaks
    QTest::mouseClick(&untargeted, Qt::LeftButton);
    EXPECT_TRUE(untargeted.dispatch(keyEvent(QStringLiteral(" "))));
    EXPECT_EQ(receiver.calls, 1);
}

TEST_F(UPPImageViewTest, TrackingRectangleSetsAndClearsMouseInside) {
    well.addTrackingRect(well.bounds(), &well, nullptr, false);
    EXPECT_FALSE(well.isMouseInside());
    enter(well, QPointF(10, 10));
    EXPECT_TRUE(well.isMouseInside());
    leave(well);
    EXPECT_FALSE(well.isMouseInside());

    // A rectangle over part of the well: entering elsewhere reports nothing.
    UPPImageView corner;
    corner.setFrame(Rect(0, 0, 80, 80));
    // The rectangle is given in y-up coordinates and so covers the bottom left corner. That is why
    // the enter at (10, 70) from the top hits it: 80 - 70 = 10 upward.
    const TrackingRectTag tag = corner.addTrackingRect(Rect(0, 0, 20, 20), &corner, nullptr, false);
    enter(corner, QPointF(40, 40));
    EXPECT_FALSE(corner.isMouseInside());
    enter(corner, QPointF(10, 70));  // (10, 10) in the well's y-up coordinates
    EXPECT_TRUE(corner.isMouseInside());
    corner.removeTrackingRect(tag);
    leave(corner);
    EXPECT_TRUE(corner.isMouseInside());  // removed: no more reports

    // Assumed inside from the start: the first leave reports an exit.
    UPPImageView assumed;
    assumed.setFrame(Rect(0, 0, 80, 80));
    // Sets the inside state by hand, since no enter event comes first. The true in the next call
    // tells the tracking rectangle the same, so that a leave alone is reported as an exit.
    assumed.mouseEntered(Event{});
    assumed.addTrackingRect(assumed.bounds(), &assumed, nullptr, true);
    leave(assumed);
    EXPECT_FALSE(assumed.isMouseInside());
}

TEST_F(UPPImageViewTest, OverlayGeometry) {
    EXPECT_FALSE(hasOverlay(renderView(&well)));  // the mouse is not inside yet
    // The overlay image is made only when it is first drawn, so before the mouse is inside there
    // is none.
    EXPECT_FALSE(well.dropDownImage());
    mouseInside(well);
    const QImage image = renderView(&well);

    // The overlay: 70 by 70 of gray 0.5 at alpha 0.5.
    const auto overlay = well.dropDownImage();
    ASSERT_TRUE(overlay);
    // The well's 80 less a margin of 5 on both sides gives 70.
    EXPECT_EQ(overlay->size(), (Size{70, 70}));
    const QImage overlayPixels = overlay->pixels();
    // Half of 255 rounds to 128, for the gray as well as for the alpha. The pixel is near a
    // corner, away from the arrow.
    EXPECT_TRUE(sameColor(pixelAt(overlayPixels, 1, 1), QColor(128, 128, 128, 128)));

    // Drawn at (5, 5) in the well: a margin of 5 on every side.
    const QColor grayOnWhite(191, 191, 191);
    // Pairs of neighbouring pixels fix each edge: with 70 pixels from 5 on, 74 is the last one
    // covered and 75 the first one left white.
    for (auto [x, y, inside] : {std::tuple{4, 40, false},
                                {5, 40, true},
                                {74, 40, true},
                                {75, 40, false},
                                {40, 4, false},
                                {40, 5, true},
                                {40, 74, true},
                                {40, 75, false}}) {
        SCOPED_TRACE(::testing::Message() << x << ", " << y);
        EXPECT_TRUE(sameColor(pixelAt(image, x, y), inside ? grayOnWhite : QColor(Qt::white)));
    }

    // The arrow (16 by 12) at half size, 8 by 6 at (57, 5) of the overlay (y upward), so at
    // (62..70, 10..16) of the well, which is rows 64..70 from the top.
    QRect dark;
    // Gathers the smallest rectangle around all pixels darker than 150. The gray over white is 191
    // and bare white 255, so only the arrow falls below that.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (pixelAt(image, x, y).red() < 150) dark |= QRect(x, y, 1, 1);
    ASSERT_FALSE(dark.isEmpty());
    EXPECT_TRUE(QRect(62, 64, 8, 6).contains(dark))
        << dark.x() << "," << dark.y() << " " << dark.width() << "x" << dark.height();
    // The arrow has to fill at least 5 of its 8 columns, so a stray dark pixel is not enough,
    // while faint edges from the scaling are allowed.
    EXPECT_GE(dark.width(), 5);
}

TEST_F(UPPImageViewTest, NoOverlayWhileDisabledOrUnderASheet) {
    Window window(Rect(100, 100, 200, 200), false, true, false);
    auto* content = new View();
    window.setContentView(content);
    well.setParent(content);
    well.setFrame(Rect(0, 0, 80, 80));
    mouseInside(well);
    EXPECT_TRUE(hasOverlay(renderView(&well)));

    // The mouse stays inside throughout: disabling only hides the overlay, and enabling shows it
    // again without a new enter event.
    well.setEnabled(false);
    EXPECT_FALSE(hasOverlay(renderView(&well)));
    well.setEnabled(true);
    EXPECT_TRUE(hasOverlay(renderView(&well)));

    // A visible window-modal dialog whose parent is the window's widget counts as its sheet.
    // Declared after the window, it is also destroyed first.
    QDialog sheet(window.widget());
    sheet.setWindowModality(Qt::WindowModal);
    sheet.show();
    ASSERT_EQ(window.attachedSheet(), &sheet);
    EXPECT_FALSE(hasOverlay(renderView(&well)));
    sheet.hide();
    EXPECT_EQ(window.attachedSheet(), nullptr);
    EXPECT_TRUE(hasOverlay(renderView(&well)));

    leave(well);
    EXPECT_FALSE(hasOverlay(renderView(&well)));
    // Takes the fixture's well out of the window's widgets before the local window goes, so that
    // it is not deleted along with them.
    well.setParent(nullptr);
}

TEST_F(UPPImageViewTest, OverlayIsMadeOnceAndKeepsItsFirstSize) {
    mouseInside(well);
    renderView(&well);
    const auto first = well.dropDownImage();
    ASSERT_TRUE(first);
    // An overlay made for this size would be 110 by 110. The same image object at 70 by 70 shows
    // that the first one is kept when the well grows.
    well.setFrameSize(Size{120, 120});
    renderView(&well);
    EXPECT_EQ(well.dropDownImage(), first);
    EXPECT_EQ(well.dropDownImage()->size(), (Size{70, 70}));
}

TEST_F(UPPImageViewTest, MissingArrowLeavesTheGrayFillAlone) {
    QTemporaryDir empty;
    // The registration holds for the class, not for one well, and has to change before the first
    // rendering, because the overlay is made once and then kept.
    Bundle::registerClass(typeid(UPPImageView), Bundle::make(QStringLiteral("test.empty"), empty.path()));
    mouseInside(well);
    const QImage image = renderView(&well);
    // Put back before the checks, so the plug-in's bundle is registered again whatever they find.
    Bundle::registerClass(typeid(UPPImageView), pluginBundle());
    // (66, 67) lies in the middle of the place where the arrow is drawn otherwise; here it has the
    // same gray as the rest of the overlay.
    EXPECT_TRUE(sameColor(pixelAt(image, 66, 67), QColor(191, 191, 191)));
    EXPECT_TRUE(sameColor(pixelAt(image, 40, 40), QColor(191, 191, 191)));
}

TEST_F(UPPImageViewTest, AnEmptyWellShowsAFrameAndAPlaceholderAndWithoutPicturesInvitesNoClick) {
    well.setImage(nullptr);
    const QImage empty = renderView(&well);
    // Three samples from the well without an overlay. The one at (10, 10) also serves as the
    // reference for the overlay checks below, since the placeholder makes the white test at the
    // centre useless.
    const QColor frame = pixelAt(empty, 0, 40), head = pixelAt(empty, 40, 30), field = pixelAt(empty, 10, 10);
    EXPECT_FALSE(sameColor(frame, field, 10)) << "a frame";
    EXPECT_FALSE(sameColor(head, field, 10)) << "a placeholder figure";
    EXPECT_TRUE(sameColor(pixelAt(empty, 40, 74), head, 10)) << "shoulders at the bottom";

    // No pictures to offer: no overlay, and a click sends nothing.
    well.setOffersPictures(false);
    mouseInside(well);
    EXPECT_TRUE(sameColor(pixelAt(renderView(&well), 10, 10), field)) << "no overlay";
    QTest::mouseClick(&well, Qt::LeftButton, {}, QPoint(40, 40));
    EXPECT_EQ(receiver.calls, 0);
    // Offering pictures again brings back both the click and the overlay, with the mouse still
    // counted as inside.
    well.setOffersPictures(true);
    QTest::mouseClick(&well, Qt::LeftButton, {}, QPoint(40, 40));
    EXPECT_EQ(receiver.calls, 1);
    EXPECT_FALSE(sameColor(pixelAt(renderView(&well), 10, 10), field)) << "the overlay again";
}

TEST_F(UPPImageViewTest, DestructionLetsGoOfPathAndOverlay) {
    auto* view = new UPPImageView();
    view->setFrame(Rect(0, 0, 80, 80));
    view->setImagePath(QStringLiteral("/pictures/Sunflower.png"));
    mouseInside(*view);
    renderView(view);
    // A weak pointer watches the image without keeping it alive. It has not expired before the
    // deletion because the view holds the image, and expires after it only if nothing else does.
    std::weak_ptr<Image> overlay = view->dropDownImage();
    ASSERT_FALSE(overlay.expired());
    delete view;
    EXPECT_TRUE(overlay.expired());
}

}  // namespace
}  // namespace halverd
