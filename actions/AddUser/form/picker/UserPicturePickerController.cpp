#include "actions/AddUser/form/picker/UserPicturePickerController.h"

#include "actions/AddUser/form/picker/KeyWindow.h"
#include "actions/AddUser/form/picker/UPPImageView.h"
#include "actions/AddUser/form/picker/UserPicturePickerCell.h"
#include "actions/AddUser/form/picker/UserPicturePickerGrid.h"
#include "actions/AddUser/form/picker/UserPicturePickerScrollView.h"
#include "actions/AddUser/form/picker/WindowAdditions.h"
#include "actions/AddUser/run/QIMAddUser.h"
#include "core/FileManager.h"
#include "toolkit/TypeIdentifiers.h"
#include "toolkit/Workspace.h"
#include "toolkit/Assertion.h"
#include "toolkit/Color.h"
#include "toolkit/Event.h"
#include "toolkit/EventQueue.h"
#include "toolkit/Image.h"
#include "toolkit/ThumbnailCache.h"
#include "toolkit/Timer.h"
#include "toolkit/Window.h"

#include "core/InstallPaths.h"

#include <QDir>
#include <QThread>
#include <QThreadPool>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace halverd {

namespace {

constexpr double kDragThreshold = 3.0;
constexpr double kPeriodicDelay = 0.5;
constexpr double kPeriodicPeriod = 0.1;
constexpr Size kLibraryPictureSize{32, 32};

// The first character of the key's characters ignoring modifiers, or none for a key without any.
std::optional<char16_t> keyCharacter(const Event& event) {
    if (event.charactersIgnoringModifiers.isEmpty()) return std::nullopt;
    return char16_t(event.charactersIgnoringModifiers.at(0).unicode());
}

bool isMouseUp(const Event& e) { return e.type == EventType::LeftMouseUp || e.type == EventType::RightMouseUp; }
bool isMouseDown(const Event& e) { return e.type == EventType::LeftMouseDown || e.type == EventType::RightMouseDown; }

// The path's extension: what follows the last period of its last component, "" without one.
QString pathExtension(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    const qsizetype dot = path.lastIndexOf(u'.');
    if (dot < 0 || dot < slash) return QString();
    return path.mid(dot + 1);
}

QString joinPath(const QString& directory, const QString& relative) {
    if (directory.endsWith(u'/')) return directory + relative;
    return directory + u'/' + relative;
}

}  // namespace

QString UserPicturePickerController::userPicturesDirectory() { return QIMAddUser::stockPicturesDirectory(); }

std::shared_ptr<UserPicturePickerController> UserPicturePickerController::initWithImageView(UPPImageView* well) {
    std::shared_ptr<UserPicturePickerController> controller(new UserPicturePickerController);
    // Seeded anew by every controller, with the time in whole seconds as an unsigned 32-bit number.
    srandom(uint32_t(std::time(nullptr)));
    controller->_imageWell = well;
    if (well) {
        if (Window* window = well->window()) window->setAcceptsMouseMovedEvents(true);
        // The well is told when the pointer enters and leaves it; the rectangle stays as it is.
        well->addTrackingRect(well->bounds(), well, nullptr, false);
    }
    controller->_picturesArray.clear();
    controller->loadUserPictures();
    if (well) well->setOffersPictures(!controller->_picturesArray.empty());
    if (const size_t n = controller->_picturesArray.size(); n > 0) {
        const size_t r = size_t(random());
        // A drawn picture that does not load (a damaged file) gives way to the next one that
        // does: the well is left empty only when none of them loads.
        for (size_t i = 0; i < n; ++i) {
            const QString& path = controller->_picturesArray[(r + i) % n].path;
            controller->setImageWellData(path);
            if (!well || well->imagePath() == path) break;
        }
    }
    return controller;
}

UserPicturePickerController::~UserPicturePickerController() {
    if (_timer) _timer->invalidate();
    // The window's widget owns the grid once it is the window's content view.
    _uppWindow.reset();
    ownedGrid_.reset();
    _picturesArray.clear();
}

UserPicturePickerGrid* UserPicturePickerController::uppGrid() const { return _uppGrid.data(); }

void UserPicturePickerController::setUppGrid(std::unique_ptr<UserPicturePickerGrid> grid) {
    ownedGrid_ = std::move(grid);
    _uppGrid = ownedGrid_.get();
}

void UserPicturePickerController::setUppWindow(std::unique_ptr<Window> window) { _uppWindow = std::move(window); }

UPPImageView* UserPicturePickerController::imageWell() const { return _imageWell.data(); }

void UserPicturePickerController::setImageWell(UPPImageView* well) { _imageWell = well; }

QStringList UserPicturePickerController::imageFilenameExtensions() const {
    QStringList extensions;
    for (const QString& type : TypeIdentifiers::readableImageTypes()) {
        const QString extension = TypeIdentifiers::preferredFilenameExtension(type);
        if (!extension.isEmpty()) extensions.append(extension.toLower());
    }
    extensions.append(QStringLiteral("tif"));
    return extensions;
}

void UserPicturePickerController::loadUserPictures() {
    const QStringList extensions = imageFilenameExtensions();
    const QString directory = userPicturesDirectory();
    for (const QString& relative : FileManager::subpathsOfDirectoryAtPath(directory)) {
        if (!extensions.contains(pathExtension(relative).toLower())) continue;
        // Hidden entries of the directory, and everything below a hidden folder of it, are left out.
        if (relative.startsWith(u'.')) continue;
        // Nothing of the file is read here, not even its header: a folder of thousands of pictures
        // opens at the speed of its listing. Files that turn out not to be pictures leave the
        // library before the grid first shows (dropPicturesThatDoNotLoad).
        PictureEntry entry;
        entry.path = joinPath(directory, relative);
        entry.image = Image::imageByReferencingFile(entry.path);
        entry.image->setSize(kLibraryPictureSize);
        _picturesArray.push_back(std::move(entry));
    }
}

void UserPicturePickerController::dropPicturesThatDoNotLoad() {
    // Each entry's header is read on its own (the readers share nothing), side by side on worker
    // threads: a folder of thousands of pictures is checked in a moment.
    std::vector<char> loads(_picturesArray.size(), 0);
    QThreadPool pool;
    pool.setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 1, 8));
    constexpr size_t kBatch = 64;
    for (size_t first = 0; first < _picturesArray.size(); first += kBatch) {
        pool.start([this, &loads, first] {
            const size_t end = std::min(first + kBatch, _picturesArray.size());
            for (size_t i = first; i < end; ++i) {
                const PictureEntry& entry = _picturesArray[i];
                loads[i] =
                    entry.image && entry.image->isLoadable() && !ThumbnailCache::shared().isKnownFailure(entry.path);
            }
        });
    }
    pool.waitForDone();
    PictureLibrary kept;
    kept.reserve(_picturesArray.size());
    for (size_t i = 0; i < _picturesArray.size(); ++i)
        if (loads[i]) kept.push_back(std::move(_picturesArray[i]));
    _picturesArray = std::move(kept);
}

void UserPicturePickerController::setImageWellData(const QString& path) {
    UPPImageView* well = imageWell();
    if (path.isEmpty() || !well) return;  // no well (or no longer one): nothing to show it in
    std::shared_ptr<Image> image = Image::imageWithContentsOfFile(path);
    if (!image) return;
    // The well shows its picture at once, decoded at the size it is drawn (a large photo is never
    // decoded whole); a file whose pixels do not decode (cut short, damaged) leaves the well as it was.
    const Rect drawn = centredImageRect(image->size(), well->bounds());
    const double ratio = well->devicePixelRatioF();
    QSize device(int(std::ceil(drawn.width() * ratio)), int(std::ceil(drawn.height() * ratio)));
    if (device.isEmpty()) device = QSize(1, 1);
    if (!image->decodesAtDeviceSize(device)) return;
    well->setImage(std::move(image));
    well->setImagePath(path);
}

Rect UserPicturePickerController::windowFrameForView(View* view) {
    if (!view) return Rect();
    Window* window = view->window();
    if (!window) return Rect();
    const Rect bounds = view->bounds();
    const double w = bounds.width(), h = bounds.height();
    const Size wellSize = view->convertSizeToView(Size{w, h}, nullptr);
    const Rect corner = window->convertRectToScreen(view->convertRectToView(Rect(w, h + 2, 1, 1), nullptr));
    Size gridSize;
    if (UserPicturePickerGrid* grid = uppGrid()) {
        gridSize = grid->bounds().size;
        if (grid->window()) gridSize = grid->convertSizeToView(gridSize, nullptr);
    }
    const Rect proposed(corner.origin.x - wellSize.width + 2, corner.origin.y - gridSize.height - wellSize.height - 2,
                        gridSize.width, gridSize.height);
    return frameConstrainedToScreen(*window, proposed, nullptr);
}

Rect UserPicturePickerController::popUpFrameForView(View* view) {
    const Rect frame = windowFrameForView(view);
    UserPicturePickerGrid* grid = uppGrid();
    Window* window = view ? view->window() : nullptr;
    if (!scrolls_ || !grid || !window) return frame;
    // Room for the scroll bars beside the grid, where the screen has it.
    const Size gridSize = grid->bounds().size;
    const double bar = UserPicturePickerScrollView::scrollBarExtent();
    Rect wanted = frame;
    if (frame.height() < gridSize.height) wanted.size.width = std::min(gridSize.width + bar, frame.width() + bar);
    if (frame.width() < gridSize.width) {
        const double height = std::min(gridSize.height + bar, frame.height() + bar);
        wanted.origin.y -= height - frame.height();
        wanted.size.height = height;
    }
    return frameConstrainedToScreen(*window, wanted, nullptr);
}

void UserPicturePickerController::pickUserPicture(void* sender) {
    // A library without pictures has nothing to pick from: no pop-up opens.
    if (_picturesArray.empty()) return;
    UPPImageView* well = imageWell();
    Window* wellWindow = well ? well->window() : nullptr;
    if (!wellWindow) return;
    // The loops run nested; whatever the owner does meanwhile, the controller lives through them.
    std::shared_ptr<UserPicturePickerController> self = shared_from_this();

    UserPicturePickerCell::setFlashResultCell(false);
    if (!_uppWindow && !makePopUp(well)) return;
    showPopUp(well, wellWindow);

    // A loop ended from outside (its window closing, the application quitting, the session
    // ending) ends as a cancel without the fade, and the pop-up goes at once: before whatever
    // asked for the end goes on (a question about unsaved changes comes with the pop-up gone).
    EventQueue::shared().whenLoopsCancelled([weak = std::weak_ptr<UserPicturePickerController>(self)] {
        if (std::shared_ptr<UserPicturePickerController> controller = weak.lock()) controller->takeDownPopUp();
    });
    const Event* event = currentEvent();
    const int64_t result = (event && event->isKeyDown()) ? runKeyboardEventLoop() : runEventLoop();
    endPopUpLoop(result);
}

bool UserPicturePickerController::makePopUp(UPPImageView* well) {
    // What is not a picture is not offered: no blank holes in the grid.
    dropPicturesThatDoNotLoad();
    if (_picturesArray.empty()) {
        well->setOffersPictures(false);
        return false;
    }
    // The grid comes first: the frame takes its size from it.
    std::unique_ptr<UserPicturePickerGrid> grid = UserPicturePickerGrid::initWithImages(_picturesArray);
    if (!grid) return false;
    setUppGrid(std::move(grid));
    // A grid larger than the screen's visible frame scrolls inside the pop-up; one that fits
    // is the pop-up's content itself.
    const Rect frame = windowFrameForView(well);
    const Size gridSize = uppGrid()->bounds().size;
    scrolls_ = frame.width() < gridSize.width || frame.height() < gridSize.height;
    auto window = std::make_unique<KeyWindow>(popUpFrameForView(well), true, true, false);
    window->setBackgroundColor(Color::clearColor());
    window->setHasShadow(true);
    window->setOpaque(false);
    window->setLevel(WindowLevel::PopUpMenu);
    UserPicturePickerGrid* shownGrid = ownedGrid_.release();
    if (scrolls_)
        window->setContentView(new UserPicturePickerScrollView(shownGrid));
    else
        window->setContentView(shownGrid);
    _uppWindow = std::move(window);
    return true;
}

void UserPicturePickerController::showPopUp(UPPImageView* well, Window* wellWindow) {
    _uppWindow->setFrame(popUpFrameForView(well), false);
    // The pictures the pop-up shows are ready before it paints: all of a grid that fits, the top
    // left part of one that scrolls.
    if (UserPicturePickerGrid* grid = uppGrid()) {
        grid->scrollPositionToVisible(0);
        const Size shown = _uppWindow->frame().size;
        grid->preparePictures(Rect(0, 0, shown.width, shown.height));
    }
    wellWindow->addChildWindow(_uppWindow.get(), WindowOrderingMode::Above);
    _uppWindow->setAlphaValue(1.0);
    _uppWindow->makeKeyAndOrderFront();
    Window::flushWindowSystem();
}

void UserPicturePickerController::endPopUpLoop(int64_t result) {
    // Detached from the window it hangs on now (the loop may have outlived the well's window).
    if (Window* parent = _uppWindow ? _uppWindow->parentWindow() : nullptr) parent->removeChildWindow(_uppWindow.get());
    const bool endedFromOutside = EventQueue::shared().loopsCancelled();
    if (endedFromOutside) takeDownPopUp();
    // What the loop left queued goes back to the host.
    EventQueue::shared().handBackToHost();
    if (endedFromOutside) return;
    if (result == -1)
        fadeOutWindow(nullptr);
    else
        flashItem(result);
}

void UserPicturePickerController::takeDownPopUp() {
    UserPicturePickerCell::setFlashResultCell(false);
    if (!_uppWindow) return;
    if (Window* parent = _uppWindow->parentWindow()) parent->removeChildWindow(_uppWindow.get());
    _uppWindow->orderOut();
    Window::flushWindowSystem();
}

namespace {
// The window of the event that opened the pop-up, or the well's window without one.
Window* eventWindowFor(const Event* event, UPPImageView* well) {
    if (event && event->window) return event->window;
    return well ? well->window() : nullptr;
}
}  // namespace

int64_t UserPicturePickerController::runEventLoop() {
    const Event* opening = currentEvent();
    Window* eventWindow = eventWindowFor(opening, imageWell());
    // While the animation of an earlier choice runs, no new choice is taken.
    if (_timer || !eventWindow) return -1;
    const Point start = opening ? opening->locationInWindow : eventWindow->mouseLocationOutsideOfEventStream();
    if (std::optional<int64_t> chosen = trackPress(eventWindow, start)) return *chosen;
    return trackHover(eventWindow);
}

std::optional<int64_t> UserPicturePickerController::trackPress(Window* eventWindow, Point start) {
    EventQueue& queue = EventQueue::shared();
    // Press: until the button goes up (a click), the pointer is dragged away, or time passes.
    trackGridSelection();
    queue.startPeriodicEvents(kPeriodicDelay, kPeriodicPeriod);
    const EventMask pressMask = eventMask(EventType::LeftMouseUp, EventType::RightMouseUp, EventType::LeftMouseDragged,
                                          EventType::RightMouseDragged, EventType::Periodic);
    for (;;) {
        const Event event = queue.nextEvent(pressMask, eventWindow);
        if (event.isLoopCancel()) {
            queue.stopPeriodicEvents();
            return -1;
        }
        if (isMouseUp(event)) {
            queue.stopPeriodicEvents();
            return std::nullopt;
        }
        if (event.type == EventType::Periodic) {
            queue.stopPeriodicEvents();
            return trackMouseDownInWindow(eventWindow, -1);
        }
        if (std::abs(event.locationInWindow.x - start.x) > kDragThreshold ||
            std::abs(event.locationInWindow.y - start.y) > kDragThreshold) {
            queue.stopPeriodicEvents();
            return trackMouseDownInWindow(eventWindow, -1);
        }
    }
}

int64_t UserPicturePickerController::trackHover(Window* eventWindow) {
    EventQueue& queue = EventQueue::shared();
    // Hover: the button is up and the pop-up stays open; the pointer's moves highlight pictures.
    const RunningApplication frontmost = Workspace::frontmostApplication();
    eventWindow->setAcceptsMouseMovedEvents(true);
    int64_t selection = -1;
    const EventMask hoverMask = eventMask(EventType::LeftMouseDown, EventType::RightMouseDown, EventType::MouseMoved,
                                          EventType::KeyDown, EventType::ToolkitDefined, EventType::ScrollWheel);
    for (;;) {
        const Event event = queue.nextEvent(hoverMask, eventWindow);
        if (event.isLoopCancel() || Workspace::frontmostApplication() != frontmost) {
            eventWindow->setAcceptsMouseMovedEvents(false);
            return -1;
        }
        if (event.type == EventType::MouseMoved) {
            selection = trackGridSelection();
        } else if (event.type == EventType::ScrollWheel) {
            // A grid too large for the pop-up scrolls under the pointer.
            if (UserPicturePickerGrid* grid = uppGrid())
                grid->scrollByWheel(event.scrollingDeltaX, event.scrollingDeltaY);
            selection = trackGridSelection();
        } else if (event.type == EventType::KeyDown) {
            if (keyCharacter(event) == KeyCharacter::Escape) {
                eventWindow->setAcceptsMouseMovedEvents(false);
                return -1;
            }
        } else if (isMouseDown(event)) {
            eventWindow->setAcceptsMouseMovedEvents(false);
            return trackMouseDownInWindow(eventWindow, selection);
        }
    }
}

int64_t UserPicturePickerController::trackMouseDownInWindow(Window* window, int64_t withSelectedItem) {
    int64_t selection = withSelectedItem;
    const EventMask mask = eventMask(EventType::LeftMouseUp, EventType::RightMouseUp, EventType::LeftMouseDragged,
                                     EventType::RightMouseDragged);
    for (;;) {
        const Event event = EventQueue::shared().nextEvent(mask, window);
        if (event.isLoopCancel()) return -1;
        if (isMouseUp(event)) return selection;
        selection = trackGridSelection();
    }
}

int64_t UserPicturePickerController::runKeyboardEventLoop() {
    Window* eventWindow = eventWindowFor(currentEvent(), imageWell());
    if (_timer || !eventWindow) return -1;
    const RunningApplication frontmost = Workspace::frontmostApplication();
    UserPicturePickerGrid* grid = uppGrid();
    if (grid) {
        // A highlight left by an earlier cancel would show a second choice beside position 0.
        grid->deselectAllCells();
    }
    // A picture known to be damaged is passed over.
    int64_t selection = grid ? grid->arrowKeyDown(KeyCharacter::RightArrow, -1) : 0;
    const EventMask mask = eventMask(EventType::LeftMouseDown, EventType::RightMouseDown, EventType::KeyDown,
                                     EventType::ToolkitDefined, EventType::ScrollWheel);
    if (grid) grid->highlightCell(true, selection);
    for (;;) {
        const Event event = EventQueue::shared().nextEvent(mask, eventWindow);
        if (event.isLoopCancel() || Workspace::frontmostApplication() != frontmost) return -1;
        if (event.type == EventType::ScrollWheel) {
            if (grid) grid->scrollByWheel(event.scrollingDeltaX, event.scrollingDeltaY);
        } else if (event.type == EventType::KeyDown) {
            const std::optional<char16_t> c = keyCharacter(event);
            if (!c) continue;
            // Enter, which opens the pop-up from the well, is no accept key here.
            // A picture found damaged when its cell was drawn is not taken.
            if (*c == KeyCharacter::LineFeed || *c == KeyCharacter::Return || *c == KeyCharacter::Space) {
                if (!grid || grid->offersPicture(selection)) return selection;
                continue;
            }
            if (*c == KeyCharacter::Escape) return -1;
            if (grid) {
                grid->deselectAllCells();
                selection = grid->arrowKeyDown(*c, selection);
                grid->highlightCell(true, selection);
                // The highlighted picture is always one the user sees.
                grid->scrollPositionToVisible(selection);
            }
        } else if (isMouseDown(event)) {
            return trackMouseDownInWindow(eventWindow, selection);
        }
    }
}

int64_t UserPicturePickerController::trackGridSelection() {
    UserPicturePickerGrid* grid = uppGrid();
    if (!grid || !_uppWindow) return -1;
    // Where the pointer is now, not where the event being handled happened.
    const Point base = _uppWindow->mouseLocationOutsideOfEventStream();
    const Point p = grid->convertPointFromView(base, nullptr);
    grid->deselectAllCells();
    // A part of the grid scrolled out of the pop-up is not under the pointer.
    if (!grid->bounds().contains(p) || !grid->visibleRect().contains(p)) return -1;
    const Size cell = grid->cellSize();
    if (cell.width <= 0 || cell.height <= 0) return -1;
    const int64_t column = int64_t(p.x / cell.width);
    const int64_t row = int64_t(p.y / cell.height);
    const int64_t position = row * grid->numberOfColumns() + column;
    // Past the last picture (a filler cell of the last row), or a picture found damaged.
    if (position >= grid->numberOfImages() || !grid->offersPicture(position)) return -1;
    grid->highlightCell(true, row, column);
    return position;
}

void UserPicturePickerController::flashItem(int64_t position) {
    // The source line is part of the report's text as the system has always given it.
    if (_timer) handleAssertionFailure("flashItem:", this, __FILE__, 336, QStringLiteral("Can't flash while fading!"));
    _numFlashes = 0;
    UserPicturePickerCell::setFlashResultCell(true);
    _timer = Timer::scheduledTimer(kFlashInterval, shared_from_this(), &UserPicturePickerController::doFlash,
                                   Value(position), true);
}

void UserPicturePickerController::doFlash(Timer* timer) {
    const int64_t position = timer && timer->userInfo().integer() ? *timer->userInfo().integer() : -1;
    ++_numFlashes;
    if (UserPicturePickerGrid* grid = uppGrid()) grid->highlightCell((_numFlashes & 1) != 0, position);
    if ((_numFlashes & ~int64_t(1)) == 4) {
        if (_timer) {
            _timer->invalidate();
            _timer.reset();
        }
        fadeOutWindow(nullptr);
        if (position >= 0 && size_t(position) < _picturesArray.size())
            setImageWellData(_picturesArray[size_t(position)].path);
    }
}

void UserPicturePickerController::fadeOutWindow(Timer* timer) {
    UserPicturePickerCell::setFlashResultCell(false);
    if (timer != _timer.get()) return;
    if (!timer) {
        _timer = Timer::scheduledTimer(kFadeInterval, shared_from_this(), &UserPicturePickerController::fadeOutWindow,
                                       Value(), true);
        return;
    }
    const double alpha = _uppWindow ? _uppWindow->alphaValue() - kFadeStep : -1;
    if (alpha >= 0) {
        _uppWindow->setAlphaValue(alpha);
        // Each step reaches the screen when it is made, not with the last one.
        Window::flushWindowSystem();
        return;
    }
    if (_uppWindow) {
        _uppWindow->orderOut();
        _uppWindow->setAlphaValue(1.0);
    }
    _timer->invalidate();
    _timer.reset();
}

void UserPicturePickerController::commitPendingChoice() {
    // Only the flash timer carries a position; the fade timer carries none.
    if (std::optional<QString> path = pendingChoicePath()) setImageWellData(*path);
}

std::optional<QString> UserPicturePickerController::pendingChoicePath() const {
    const int64_t* position = _timer ? _timer->userInfo().integer() : nullptr;
    if (!position || *position < 0 || size_t(*position) >= _picturesArray.size()) return std::nullopt;
    return _picturesArray[size_t(*position)].path;
}

void UserPicturePickerController::stopAnimations() {
    UserPicturePickerCell::setFlashResultCell(false);
    if (!_timer) return;
    std::shared_ptr<Timer> timer = std::move(_timer);
    _timer.reset();
    if (_uppWindow) {
        _uppWindow->orderOut();
        _uppWindow->setAlphaValue(1.0);
    }
    timer->invalidate();  // may let the last owner of the controller go: nothing is touched after it
}

}  // namespace halverd
