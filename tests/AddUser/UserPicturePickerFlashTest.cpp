// The flash of a chosen picture and the fade-out of the pop-up, on the manual run-loop clock.
#include "toolkit/ThumbnailCache.h"
#include "support/PickerTesting.h"

using namespace halverd;
using namespace halverd::testing;

namespace {

constexpr Point kOnWell{130, 530};

class UserPicturePickerFlashTest : public PickerTest {
protected:
    // A controller with its pop-up made and idle again.
    void prepare(int pictures = 9) {
        // Opening the pop-up and leaving it with Escape builds the window and grid without
        // choosing anything. That cancel starts a fade of its own, which settle() runs to the end;
        // otherwise the test's first ticks would mix with it.
        makeController(pictures);
        pick(mouse(EventType::LeftMouseDown, kOnWell),
             {at(EventType::LeftMouseUp, kOnWell), typed(KeyCharacter::Escape)});
        settle();
        ASSERT_FALSE(controller_->isAnimating());
        // The well shows a picture other than the one the tests choose.
        controller_->setImageWellData(controller_->picturesArray()[0].path);
    }
    // Picks position `p` from the keyboard (Right arrow p times, then Return); the flash starts.
    void pickFromKeyboard(int p) {
        // The selection starts at position 0 when the pop-up is opened by key, so p presses reach
        // position p: five arrows and Return choose picture 5, and p = 0 sends Return alone.
        std::vector<Step> steps;
        for (int i = 0; i < p; ++i) steps.push_back(typed(KeyCharacter::RightArrow));
        steps.push_back(typed(KeyCharacter::Return));
        pick(key(QString(QChar(KeyCharacter::Return))), steps);
    }
    // Needs the grid to exist, so a pop-up must have been opened before, and p must be a position
    // on the grid.
    bool lit(int64_t p) const { return controller_->uppGrid()->cells()[size_t(p)]->isHighlighted(); }
    // A well without a path gives an empty string, so a comparison fails cleanly where
    // dereferencing the optional would be undefined.
    QString wellPath() const { return well_->imagePath().value_or(QString()); }
    Window* popUp() const { return controller_->uppWindow(); }
};

TEST_F(UserPicturePickerFlashTest, ChoiceFlashesTwiceThenFadesAndTheWellTakesItAtTheFourthTick) {
    prepare();
    const QString first = controller_->picturesArray()[0].path;
    const QString chosen = controller_->picturesArray()[5].path;
    pickFromKeyboard(5);
    ASSERT_TRUE(controller_->isAnimating());
    EXPECT_TRUE(UserPicturePickerCell::isFlashResultCell());
    EXPECT_TRUE(lit(5)) << "the flash does not touch the highlight when it starts";

    struct Tick {
        double at;
        bool highlighted;
        bool flag;
        QString well;
        double alpha;
        bool visible;
    };
    // The flash ticks at 0.07, 0.14, 0.21 and 0.28 set the highlight on, off, on, off. The first
    // changes nothing visible, as the cell is already lit. The fourth also clears the flag and
    // updates the well. The fade then takes 0.4 off the alpha every 0.05 s: 0.6, 0.2, and below
    // zero at 0.43, where the window is hidden and its alpha goes back to 1.
    const Tick timeline[] = {
        {0.07, true, true, first, 1.0, true},     {0.14, false, true, first, 1.0, true},
        {0.21, true, true, first, 1.0, true},     {0.28, false, false, chosen, 1.0, true},
        {0.33, false, false, chosen, 0.6, true},  {0.38, false, false, chosen, 0.2, true},
        {0.43, false, false, chosen, 1.0, false},
    };
    double now = 0;
    // The chosen cell is lit before the first tick; from then on this holds the highlight expected
    // from the previous row.
    bool before = true;
    for (const Tick& t : timeline) {
        SCOPED_TRACE(::testing::Message() << "t = " << t.at);
        // Stops one millisecond short of the tick to show that nothing happens early. For the
        // second row that is 0.14 - 0.07 - 0.001 = 0.069 s, and the 0.001 s below then fires the
        // tick.
        RunLoopClock::main().advance(t.at - now - 0.001);
        now = t.at - 0.001;
        EXPECT_EQ(lit(5), before) << "nothing changes between ticks";
        before = t.highlighted;
        RunLoopClock::main().advance(0.001);
        now = t.at;
        EXPECT_EQ(lit(5), t.highlighted);
        EXPECT_EQ(UserPicturePickerCell::isFlashResultCell(), t.flag);
        EXPECT_EQ(wellPath(), t.well);
        // Compared with a tolerance, because taking 0.4 from 1.0 repeatedly in floating point does
        // not land exactly on 0.2.
        EXPECT_NEAR(popUp()->alphaValue(), t.alpha, 1e-9);
        EXPECT_EQ(popUp()->isVisible(), t.visible);
    }
    EXPECT_FALSE(controller_->isAnimating());
    // No timer may remain after the last tick, since a running one would keep the controller
    // alive.
    EXPECT_EQ(RunLoopClock::main().pendingCount(), 0u);
}

TEST_F(UserPicturePickerFlashTest, CancelFadesAloneInThreeTicks) {
    prepare();
    pick(key(QString(QChar(KeyCharacter::Return))), {typed(KeyCharacter::Escape)});
    ASSERT_TRUE(controller_->isAnimating());
    EXPECT_TRUE(popUp()->isVisible());
    EXPECT_DOUBLE_EQ(popUp()->alphaValue(), 1.0) << "the fade does not touch the window when it starts";
    const struct {
        double alpha;
        bool visible;
    } ticks[] = {{0.6, true}, {0.2, true}, {1.0, false}};
    for (const auto& t : ticks) {
        RunLoopClock::main().advance(0.05);
        EXPECT_NEAR(popUp()->alphaValue(), t.alpha, 1e-9);
        EXPECT_EQ(popUp()->isVisible(), t.visible);
    }
    EXPECT_FALSE(controller_->isAnimating());
    // Still the picture that prepare() put in the well: a cancel chooses nothing.
    EXPECT_EQ(wellPath(), controller_->picturesArray()[0].path);
}

TEST_F(UserPicturePickerFlashTest, EachStepOfTheFadeIsSentToTheWindowSystemWhenItIsMade) {
    prepare();
    std::vector<double> sent;
    // The observer refers to the local vector, so it must not outlive it and is removed at the end
    // of the test. Flushes made while the window is hidden are not recorded, which is why the last
    // tick adds no entry.
    Window::setWindowSystemFlushObserver([&] {
        if (popUp()->isVisible()) sent.push_back(popUp()->alphaValue());
    });
    pick(key(QString(QChar(KeyCharacter::Return))), {typed(KeyCharacter::Escape)});
    // One entry after the pick means that the opening was flushed and that starting the fade sent
    // nothing further.
    ASSERT_EQ(sent, std::vector<double>{1.0}) << "the pop-up shows whole at once";
    RunLoopClock::main().advance(0.05);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NEAR(sent[1], 0.6, 1e-9);
    RunLoopClock::main().advance(0.05);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NEAR(sent[2], 0.2, 1e-9);
    settle();
    EXPECT_EQ(sent.size(), 3u);
    Window::setWindowSystemFlushObserver(nullptr);
}

TEST_F(UserPicturePickerFlashTest, OnlyANegativeAlphaHidesTheWindow) {
    prepare();
    pick(key(QString(QChar(KeyCharacter::Return))), {typed(KeyCharacter::Escape)});
    // Each tick subtracts from the window's current alpha, so a start at 0.4 gives exactly 0 at
    // the first tick and -0.4 at the second. This separates a test for "below zero" from one for
    // "zero or less".
    popUp()->setAlphaValue(0.4);
    RunLoopClock::main().advance(0.05);
    EXPECT_DOUBLE_EQ(popUp()->alphaValue(), 0.0);
    EXPECT_TRUE(popUp()->isVisible()) << "exactly 0 stays ordered in";
    RunLoopClock::main().advance(0.05);
    EXPECT_FALSE(popUp()->isVisible());
    EXPECT_DOUBLE_EQ(popUp()->alphaValue(), 1.0);
}

TEST_F(UserPicturePickerFlashTest, FlashDuringAnAnimationIsReportedAndChangesNothing) {
    prepare();
    pick(key(QString(QChar(KeyCharacter::Return))), {typed(KeyCharacter::Escape)});
    // One tick into the fade, with the alpha at 0.6; the ticks after the failed call must continue
    // from there to 0.2 and then to hidden.
    RunLoopClock::main().advance(0.05);
    try {
        controller_->flashItem(3);
        ADD_FAILURE() << "no report";
    } catch (const AssertionFailure& failure) {
        EXPECT_EQ(failure.report().description, QStringLiteral("Can't flash while fading!"));
        EXPECT_EQ(failure.report().method, QStringLiteral("flashItem:"));
        // The report must carry this fixed number, whatever line the check occupies in the source.
        // The file is compared by its ending alone, as the leading directories depend on where the
        // build runs.
        EXPECT_EQ(failure.report().line, 336);
        EXPECT_EQ(failure.report().object, controller_.get());
        EXPECT_TRUE(failure.report().file.endsWith(QStringLiteral("UserPicturePickerController.cpp")));
    }
    // The report is thrown before the flag is set, so the refused flash leaves the cells drawing
    // normally.
    EXPECT_FALSE(UserPicturePickerCell::isFlashResultCell());
    RunLoopClock::main().advance(0.05);
    EXPECT_NEAR(popUp()->alphaValue(), 0.2, 1e-9);
    RunLoopClock::main().advance(0.05);
    EXPECT_FALSE(popUp()->isVisible()) << "the fade under way ends as usual";
    EXPECT_EQ(wellPath(), controller_->picturesArray()[0].path);
    EXPECT_FALSE(controller_->isAnimating());
}

TEST_F(UserPicturePickerFlashTest, FadeAskedForDuringAFlashOnlyClearsTheFlag) {
    prepare();
    pickFromKeyboard(2);
    RunLoopClock::main().advance(0.07);
    // Called after the first flash tick. It clears the flag but starts no second animation, so the
    // timing is that of an undisturbed flash: third tick at 0.21, the well's change at 0.28,
    // hidden at 0.43.
    controller_->fadeOutWindow(nullptr);
    EXPECT_FALSE(UserPicturePickerCell::isFlashResultCell());
    EXPECT_DOUBLE_EQ(popUp()->alphaValue(), 1.0);
    RunLoopClock::main().advance(0.14);
    EXPECT_TRUE(lit(2)) << "the flash goes on: third tick";
    RunLoopClock::main().advance(0.07);
    EXPECT_EQ(wellPath(), controller_->picturesArray()[2].path);
    RunLoopClock::main().advance(0.15);
    EXPECT_FALSE(popUp()->isVisible());
}

TEST_F(UserPicturePickerFlashTest, AChoiceThatDidNotLoadFlashesAndLeavesTheWell) {
    QTemporaryDir dir;
    makePictureFolder(dir, 3);
    // One file whose header reads but whose pixels are cut short, and one that is no picture.
    ASSERT_TRUE(QFile::copy(QStringLiteral(HALVERD_TEST_FIXTURES "/images/truncated.png"),
                            dir.filePath(QStringLiteral("p03.png"))));
    QFile broken(dir.filePath(QStringLiteral("p04.png")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture at all");
    broken.close();
    setenv("HALVERD_USER_PICTURES", dir.path().toLocal8Bit().constData(), 1);
    makeForm();
    controller_ = UserPicturePickerController::initWithImageView(well_);
    // All five files count at this point, since loading goes by name; the two bad ones are found
    // later.
    ASSERT_EQ(controller_->picturesArray().size(), 5u);
    // The picture drawn at creation is random, so the well is set to a known one before anything
    // is compared.
    controller_->setImageWellData(dir.filePath(QStringLiteral("p00.png")));
    const QString before = wellPath();
    // Whether the picture drawn at random was the one cut short (then recorded as failing) is
    // left to chance: the record goes, so that it is offered below.
    QDir(ThumbnailCache::directory() + QStringLiteral("/fail")).removeRecursively();
    // This opening is what checks the files and drops "p04.png". Its own choice is of no interest
    // and may change the well, which is why the well is set again below.
    pickFromKeyboard(0);
    settle();
    // The file that is no picture is not offered; the one cut short is, and can be chosen.
    ASSERT_EQ(controller_->picturesArray().size(), 4u);
    // The library follows the unsorted directory listing, so the position of the truncated picture
    // has to be looked up.
    int64_t cut = -1;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NE(controller_->picturesArray()[i].path, dir.filePath(QStringLiteral("p04.png")));
        if (controller_->picturesArray()[i].path == dir.filePath(QStringLiteral("p03.png"))) cut = int64_t(i);
    }
    ASSERT_GE(cut, 0);
    controller_->setImageWellData(before);
    pickFromKeyboard(int(cut));
    // Exactly the four flash ticks, ending at the moment when a picture that loads would have gone
    // into the well.
    RunLoopClock::main().advance(0.28);
    EXPECT_EQ(wellPath(), before);
    EXPECT_TRUE(controller_->isAnimating()) << "the fade follows as usual";
    settle();
    EXPECT_FALSE(popUp()->isVisible());

    // Known now not to decode, it is not offered at the next opening of the form.
    controller_ = UserPicturePickerController::initWithImageView(well_);
    pickFromKeyboard(0);
    settle();
    // Three remain, the intact ones: the failed decode was recorded outside the old controller, so
    // the new one knows of it.
    EXPECT_EQ(controller_->picturesArray().size(), 3u);
}

// The owner lets the controller go during a flash: the timer keeps it alive to the end; with
// the well gone as well, nothing touches it; stopAnimations ends everything at once.
TEST_F(UserPicturePickerFlashTest, AnAnimationOutlivingItsOwnerOrItsWell) {
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        prepare();
        pickFromKeyboard(4);
        RunLoopClock::main().advance(0.07);
        // Watches the controller without owning it, so expiry shows that neither the test nor a
        // timer holds it any longer.
        std::weak_ptr<UserPicturePickerController> watch = controller_;
        const QString chosen = controller_->picturesArray()[4].path;
        // Must come before the reset. With its timer stopped nothing else owns the controller, so
        // it goes at once and this round needs no settle().
        if (way == 2) controller_->stopAnimations();
        controller_.reset();
        if (way == 0) {
            EXPECT_FALSE(watch.expired()) << "the running timer keeps the controller";
            settle();
            EXPECT_EQ(wellPath(), chosen);
        } else if (way == 1) {
            form_.reset();  // the form and its well go away in the middle of the flash
            // The pointer does not own the well and would dangle once the form has gone.
            well_ = nullptr;
            settle();
        }
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(RunLoopClock::main().pendingCount(), 0u);
        EXPECT_FALSE(UserPicturePickerCell::isFlashResultCell());
        form_.reset();
    }
}

}  // namespace
