#pragma once
// Shared set-up of the picture picker's tests: a screen of our own, the manual run-loop clock,
// a scripted event source and pointer, a stock picture folder of generated pictures, and a form
// window with a picture well at a known place on the screen. Events are given in screen
// coordinates and converted to the form window's base coordinates.

#include "actions/AddUser/form/picker/UPPImageView.h"
#include "actions/AddUser/form/picker/UserPicturePickerController.h"
#include "actions/AddUser/form/picker/UserPicturePickerCell.h"
#include "actions/AddUser/form/picker/UserPicturePickerGrid.h"
#include "toolkit/Workspace.h"
#include "toolkit/Assertion.h"
#include "toolkit/EventQueue.h"
#include "toolkit/Screen.h"
#include "toolkit/Timer.h"
#include "toolkit/Window.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace halverd::testing {

using Step = ScriptedEventSource::Step;

// A folder of `count` distinct small PNG pictures named p00.png, p01.png, ...
inline QString makePictureFolder(QTemporaryDir& dir, int count) {
    for (int i = 0; i < count; ++i) {
        QImage image(8, 8, QImage::Format_ARGB32);
        image.fill(QColor::fromHsv((i * 37) % 360, 200, 220));
        image.save(dir.filePath(QStringLiteral("p%1.png").arg(i, 2, 10, QLatin1Char('0'))));
    }
    return dir.path();
}

class PickerTest : public ::testing::Test {
protected:
    // The well: 60 by 60 at screen x 100 to 160, y 500 to 560, in a form window whose content
    // spans screen x 50 to 350, y 400 to 700.
    static constexpr Rect kFormContent{50, 400, 300, 300};
    static constexpr Rect kWellInWindow{50, 100, 60, 60};

    void SetUp() override {
        RunLoopClock::main().setManual(true);
        Screen::setScreensForTesting({std::make_shared<Screen>(Rect(0, 0, 1280, 1024), Rect(0, 0, 1280, 1000))});
        source_ = std::make_shared<ScriptedEventSource>();
        EventQueue::shared().clear();
        EventQueue::shared().setSource(source_);
        EventQueue::shared().setScriptedPointerLocation(Point{0, 0});
        Workspace::setScriptedFrontmostApplication(Workspace::currentApplication());
        throwAssertionFailures();
        UserPicturePickerCell::setFlashResultCell(false);
    }

    void TearDown() override {
        // Animations still running end first: their timers hold the controller until then.
        settle();
        controller_.reset();
        form_.reset();
        EventQueue::shared().stopPeriodicEvents();
        EventQueue::shared().clear();
        EventQueue::shared().setSource(nullptr);
        EventQueue::shared().setScriptedPointerLocation(std::nullopt);
        Workspace::setScriptedFrontmostApplication(std::nullopt);
        setAssertionHandler(nullptr);
        Screen::resetScreensForTesting();
        RunLoopClock::main().setManual(true);
        unsetenv("HALVERD_USER_PICTURES");
        UserPicturePickerCell::setFlashResultCell(false);
    }

    // Uses a folder of `count` generated pictures as the stock picture directory.
    void usePictures(int count) {
        auto& dir = folders_[count];
        if (!dir) {
            dir = std::make_unique<QTemporaryDir>();
            makePictureFolder(*dir, count);
        }
        setenv("HALVERD_USER_PICTURES", dir->path().toLocal8Bit().constData(), 1);
    }

    // The form window with its well, and the controller on the well.
    void makeForm() {
        form_ = std::make_unique<QWidget>();
        // Without decoration the window's frame is its content area.
        form_->setWindowFlag(Qt::FramelessWindowHint);
        well_ = new UPPImageView(form_.get());
        formWindow_ = Window::windowForWidget(form_.get());
        formWindow_->setFrame(kFormContent, false);
        well_->setFrame(kWellInWindow);
        form_->show();
    }
    void makeController(int pictures) {
        usePictures(pictures);
        if (!form_) makeForm();
        controller_ = UserPicturePickerController::initWithImageView(well_);
    }

    // Events at a screen point, in the form window's base coordinates.
    Event mouse(EventType type, Point screen) const {
        Event e;
        e.type = type;
        e.window = formWindow_;
        e.locationInWindow = formWindow_->convertScreenToBase(screen);
        return e;
    }
    Event key(const QString& characters) const {
        Event e;
        e.type = EventType::KeyDown;
        e.window = formWindow_;
        e.characters = characters;
        e.charactersIgnoringModifiers = characters;
        return e;
    }
    static Event toolkitDefined() {
        Event e;
        e.type = EventType::ToolkitDefined;
        return e;
    }
    Step at(EventType type, Point screen) const { return ScriptedEventSource::event(mouse(type, screen)); }
    Step typed(char16_t c) const { return ScriptedEventSource::event(key(QString(QChar(c)))); }
    static Step wait(double seconds) { return ScriptedEventSource::advance(seconds); }
    static Step call(std::function<void()> f) { return ScriptedEventSource::call(std::move(f)); }
    // Another application comes to the front, with its activation notice.
    static Step otherApplicationActivates() {
        Step s = ScriptedEventSource::event(toolkitDefined());
        s.action = [] { Workspace::setScriptedFrontmostApplication(Workspace::kOtherApplication); };
        return s;
    }

    // The centre of a grid cell on the screen, for a pop-up whose top-left corner is at `topLeft`.
    static Point cellCentre(Point topLeft, int row, int column) {
        return Point{topLeft.x + 40.0 * column + 20, topLeft.y - 40.0 * row - 20};
    }

    void script(std::vector<Step> steps) { source_->append(std::move(steps)); }
    size_t scriptLeft() const { return source_->remaining(); }

    // Runs a pick opened by an event, with the script.
    void pick(const Event& opening, std::vector<Step> steps) {
        script(std::move(steps));
        CurrentEventScope scope(opening);
        controller_->pickUserPicture(nullptr);
    }
    // Lets every animation run out.
    static void settle() { RunLoopClock::main().advance(2.0); }

    std::shared_ptr<ScriptedEventSource> source_;
    std::unique_ptr<QWidget> form_;
    UPPImageView* well_ = nullptr;
    Window* formWindow_ = nullptr;
    std::shared_ptr<UserPicturePickerController> controller_;
    std::map<int, std::unique_ptr<QTemporaryDir>> folders_;
};

}  // namespace halverd::testing
