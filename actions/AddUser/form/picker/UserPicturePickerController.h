#pragma once
// The picture picker's controller: it ties the form's picture well to the stock pictures and to
// the pop-up grid. At creation it reads the picture library from the stock picture directory and
// puts a picture drawn at random into the well; a pick shows the grid in a borderless pop-up
// below the well, runs a nested event loop until a choice or a cancel, and then flashes the
// chosen cell and fades the pop-up out (putting the choice into the well), or only fades out.
//
// The controller is shared (std::shared_ptr): a running flash or fade timer keeps it alive until
// the animation ends. It does not own the well; an animation that outlives the well never
// touches it.

#include "actions/AddUser/form/picker/PictureEntry.h"
#include "toolkit/Geometry.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

namespace halverd {

class Timer;
class UPPImageView;
class UserPicturePickerGrid;
class View;
class Window;

class UserPicturePickerController : public std::enable_shared_from_this<UserPicturePickerController> {
public:
    // A controller serving the well (which must be in a window, or gets its window later):
    // seeds the random generator, lets the well's window accept mouse-moved events, puts a
    // tracking rectangle on the well, loads the picture library and puts a random picture into
    // the well. Owned by the caller.
    static std::shared_ptr<UserPicturePickerController> initWithImageView(UPPImageView* well);
    ~UserPicturePickerController();

    // Opens the pop-up, runs its loop, and flashes the choice or fades out. Returns when the loop
    // has ended (the animation runs on afterwards). A library without pictures opens nothing.
    void pickUserPicture(void* sender);

    // The flash and the fade (driven by timers on the main run loop).
    void doFlash(Timer* timer);
    void fadeOutWindow(Timer* timer);
    void flashItem(int64_t position);
    // Ends a running flash or fade at once, hiding the pop-up; the well is not touched. The owner
    // calls it when it lets the controller go.
    void stopAnimations();
    // A choice still flashing goes into the well now, for whoever needs the well current before
    // the flash ends (the flash runs on; its end puts the same picture in again).
    void commitPendingChoice();
    // The path of the choice still flashing, or none.
    std::optional<QString> pendingChoicePath() const;
    bool isAnimating() const { return bool(_timer); }
    // The pop-up goes at once, without the fade (its loop was ended from outside); nothing when
    // it is not shown.
    void takeDownPopUp();

    // The file-name extensions that count as pictures: lower case, "tif" always among them.
    QStringList imageFilenameExtensions() const;
    // Lists the stock pictures without reading them.
    void loadUserPictures();
    // Takes out of the library the entries whose file is no picture (its header does not read) or
    // is known not to decode; done once, before the grid first shows.
    void dropPicturesThatDoNotLoad();

    // The loops; each answers a position or -1.
    int64_t runEventLoop();
    int64_t runKeyboardEventLoop();
    int64_t trackMouseDownInWindow(Window* window, int64_t withSelectedItem);
    int64_t trackGridSelection();

    // Puts the picture at the path into the well and records the path; a path that does not load
    // (or none) changes nothing.
    void setImageWellData(const QString& path);

    // The pop-up's frame for a view (the well), in screen coordinates.
    Rect windowFrameForView(View* view);
    // The frame the pop-up takes: that one, with room for the scroll bars of a grid that scrolls.
    Rect popUpFrameForView(View* view);
    // Whether the grid scrolls inside the pop-up (it does not fit the screen's visible frame).
    bool gridScrolls() const { return scrolls_; }

    // Accessors.
    const PictureLibrary& picturesArray() const { return _picturesArray; }
    void setPicturesArray(PictureLibrary pictures) { _picturesArray = std::move(pictures); }
    UserPicturePickerGrid* uppGrid() const;
    void setUppGrid(std::unique_ptr<UserPicturePickerGrid> grid);
    Window* uppWindow() const { return _uppWindow.get(); }
    void setUppWindow(std::unique_ptr<Window> window);
    UPPImageView* imageWell() const;
    void setImageWell(UPPImageView* well);

    // The stock picture directory: the setting HALVERD_USER_PICTURES, else "/Library/User
    // Pictures" where it exists, else the first of $XDG_DATA_DIRS/pixmaps/faces and the product's
    // installed (then build-tree) pictures that exists.
    static QString userPicturesDirectory();

    // The numbers of the animations.
    static constexpr double kFlashInterval = 0.07;
    static constexpr double kFadeInterval = 0.05;
    static constexpr double kFadeStep = 0.4;

    UserPicturePickerController(const UserPicturePickerController&) = delete;
    UserPicturePickerController& operator=(const UserPicturePickerController&) = delete;

private:
    UserPicturePickerController() = default;
    // The steps of pickUserPicture: the pop-up made the first time (false when there is nothing
    // to show), shown on the well's window, and taken down after its loop answered `result`.
    bool makePopUp(UPPImageView* well);
    void showPopUp(UPPImageView* well, Window* wellWindow);
    void endPopUpLoop(int64_t result);
    // The steps of runEventLoop: the press (a position or -1 when it ends the loop, none when the
    // button goes up as a click), then the hover that follows a click.
    std::optional<int64_t> trackPress(Window* eventWindow, Point start);
    int64_t trackHover(Window* eventWindow);

    QPointer<UPPImageView> _imageWell;
    // The grid: owned here until it becomes the pop-up window's content view, then by the window.
    QPointer<UserPicturePickerGrid> _uppGrid;
    std::unique_ptr<UserPicturePickerGrid> ownedGrid_;
    std::unique_ptr<Window> _uppWindow;
    PictureLibrary _picturesArray;
    std::shared_ptr<Timer> _timer;
    int64_t _numFlashes = 0;
    bool scrolls_ = false;
};

}  // namespace halverd
