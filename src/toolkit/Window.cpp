/*
 * Wraps a top-level Qt widget as a window in bottom-left screen coordinates, either making the
 * widget or adopting one made elsewhere. A dynamic property on the widget leads back to its
 * wrapper, so repeated lookups reach the same object, and an event filter turns the widget's moves
 * and resizes into moves of child windows and a resized content view. Setters store their value
 * first and then pass it to Qt, those that affect window flags through one shared routine. The
 * widget is held by a guarded pointer because it can vanish before the wrapper.
 */
#include "toolkit/Window.h"

#include "toolkit/EventQueue.h"
#include "toolkit/QtGeometry.h"
#include "toolkit/Screen.h"
#include "toolkit/View.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

#include <algorithm>

#include <dlfcn.h>

namespace halverd {

using namespace qtgeometry;

namespace {
constexpr const char* kWindowProperty = "halverdWindow";

}  // namespace

Window::Window(const Rect& contentRect, bool borderless, bool buffered, bool defer)
    : ownsWidget_(true), borderless_(borderless), buffered_(buffered), defer_(defer) {
    widget_ = new QWidget(nullptr);
    widget_->setProperty(kWindowProperty, QVariant::fromValue<QObject*>(this));
    widget_->installEventFilter(this);
    // During construction the virtual canBecomeKeyWindow resolves to this class's version, so a
    // borderless subclass that answers true still gets the no-focus flag here;
    // makeKeyAndOrderFront works the flags out again before showing a hidden window.
    applyWindowFlags();
    widget_->setGeometry(screenRectToQt(contentRect).toRect());
    lastPosition_ = widget_->pos();
}

// The wrapper becomes a QObject child of the adopted widget and is deleted with it. With
// ownsWidget_ false, the widget's flags, translucency and content layout are left to whoever made
// it.
Window::Window(QWidget* adopted) : QObject(adopted), widget_(adopted), ownsWidget_(false) {
    widget_->setProperty(kWindowProperty, QVariant::fromValue<QObject*>(this));
    widget_->installEventFilter(this);
    lastPosition_ = widget_->pos();
}

Window::~Window() {
    if (parent_) parent_->removeChildWindow(this);
    // Children outlive their parent window; only their raw back pointer is cleared, as it would
    // otherwise dangle.
    for (const auto& child : children_)
        if (child) child->parent_ = nullptr;
    if (widget_) {
        // Filter and property go first, so neither the widget's destruction nor a later lookup on
        // a surviving adopted widget reaches this object.
        widget_->removeEventFilter(this);
        widget_->setProperty(kWindowProperty, QVariant());
        if (ownsWidget_) delete widget_.data();
    }
}

Window* Window::existingWindowForWidget(const QWidget* topLevel) {
    if (!topLevel) return nullptr;
    return qobject_cast<Window*>(topLevel->property(kWindowProperty).value<QObject*>());
}

Window* Window::windowForWidget(const QWidget* widget) {
    if (!widget) return nullptr;
    QWidget* top = widget->window();
    if (Window* existing = existingWindowForWidget(top)) return existing;
    // A view that is its own top-level widget is a view in no window.
    if (qobject_cast<const View*>(top)) return nullptr;
    // The constructor sets the property, so the next call for this top-level widget finds the same
    // window above.
    return new Window(top);
}

bool Window::canBecomeKeyWindow() const { return !borderless_; }

void Window::applyWindowFlags() {
    if (!ownsWidget_ || !widget_) return;
    Qt::WindowFlags flags = level_ == WindowLevel::PopUpMenu ? Qt::Tool : Qt::Window;
    if (borderless_) flags |= Qt::FramelessWindowHint;
    if (!hasShadow_) flags |= Qt::NoDropShadowWindowHint;
    if (level_ == WindowLevel::PopUpMenu) flags |= Qt::WindowStaysOnTopHint;
    if (!canBecomeKeyWindow()) flags |= Qt::WindowDoesNotAcceptFocus;
    if (widget_->windowFlags() != flags) {
        // setWindowFlags hides a visible widget and may recreate its native window, so geometry
        // and visibility are noted before and restored after. Unchanged flags skip all this.
        const QRect geometry = widget_->geometry();
        const bool visible = widget_->isVisible();
        widget_->setWindowFlags(flags);
        widget_->setGeometry(geometry);
        if (visible) widget_->show();
    }
}

void Window::setBackgroundColor(const Color& color) {
    backgroundColor_ = color;
    if (!widget_) return;
    QPalette palette = widget_->palette();
    palette.setColor(QPalette::Window, color.qColor());
    widget_->setPalette(palette);
    // A fully transparent colour turns the automatic fill off, so Qt paints no background.
    widget_->setAutoFillBackground(color.alphaComponent() > 0);
}

void Window::setHasShadow(bool flag) {
    hasShadow_ = flag;
    applyWindowFlags();
}

void Window::setOpaque(bool flag) {
    opaque_ = flag;
    if (widget_ && ownsWidget_) widget_->setAttribute(Qt::WA_TranslucentBackground, !flag);
}

void Window::setLevel(WindowLevel level) {
    level_ = level;
    applyWindowFlags();
}

void Window::setContentView(View* view) {
    if (!widget_ || view == contentView_) return;
    if (contentView_) delete contentView_.data();
    contentView_ = view;
    if (!view) return;
    view->setParent(widget_);
    view->setGeometry(widget_->rect());
    // Reparenting hides a widget, so the view has to be shown explicitly.
    view->show();
}

Rect Window::frame() const {
    if (!widget_) return Rect();
    return screenRectFromQt(QRectF(widget_->frameGeometry()));
}

Rect Window::contentRect() const {
    if (!widget_) return Rect();
    return screenRectFromQt(QRectF(widget_->geometry()));
}

void Window::setFrame(const Rect& frame, bool display) {
    if (!widget_) return;
    // The frame includes the decoration that Qt keeps outside the widget's geometry.
    const QRect outer = widget_->frameGeometry(), inner = widget_->geometry();
    const QRect wanted = screenRectToQt(frame).toRect();
    // Each edge is shifted by the decoration's present thickness. With a 30-pixel title bar and no
    // side borders, a wanted outer rectangle 400 by 300 has its top moved down by 30, giving a
    // geometry of 400 by 270.
    widget_->setGeometry(wanted.adjusted(inner.left() - outer.left(), inner.top() - outer.top(),
                                         inner.right() - outer.right(), inner.bottom() - outer.bottom()));
    if (display && widget_->isVisible()) widget_->repaint();
}

void Window::addChildWindow(Window* child, WindowOrderingMode ordered) {
    if (!child || child == this) return;
    // A child has one parent at a time, so it leaves the former one first; adding it again to the
    // same parent makes no second entry.
    if (child->parent_ && child->parent_ != this) child->parent_->removeChildWindow(child);
    if (std::find(children_.begin(), children_.end(), child) == children_.end()) children_.push_back(child);
    child->parent_ = this;
    if (widget_ && child->widget_ && widget_->windowHandle()) {
        // Asking for winId forces the native window into being; before that windowHandle may be
        // null and the transient link could not be set. The link is skipped when this window has
        // no handle yet.
        child->widget_->winId();
        if (QWindow* handle = child->widget_->windowHandle()) handle->setTransientParent(widget_->windowHandle());
    }
    if (child->widget_ && child->widget_->isVisible()) {
        if (ordered == WindowOrderingMode::Below)
            child->widget_->lower();
        else
            child->widget_->raise();
    }
    // The next move is measured from here, so the child follows only movement made after it was
    // added.
    lastPosition_ = widget_ ? widget_->pos() : QPoint();
}

void Window::removeChildWindow(Window* child) {
    if (!child) return;
    // Entries whose window has been destroyed are dropped in the same pass.
    std::erase_if(children_, [child](const QPointer<Window>& w) { return !w || w == child; });
    if (child->parent_ == this) {
        child->parent_ = nullptr;
        if (child->widget_)
            if (QWindow* handle = child->widget_->windowHandle()) handle->setTransientParent(nullptr);
    }
}

std::vector<Window*> Window::childWindows() const {
    std::vector<Window*> result;
    for (const auto& child : children_)
        if (child) result.push_back(child);
    return result;
}

void Window::makeKeyAndOrderFront() {
    if (!widget_) return;
    // Done while still hidden, so a subclass's canBecomeKeyWindow takes effect without the hide
    // and show that a change of flags costs a visible window.
    if (!widget_->isVisible()) applyWindowFlags();
    widget_->show();
    widget_->raise();
    if (canBecomeKeyWindow()) widget_->activateWindow();
}

void Window::orderOut() {
    if (widget_) widget_->hide();
}

bool Window::isVisible() const { return widget_ && widget_->isVisible(); }

bool Window::isKeyWindow() const { return widget_ && widget_->isActiveWindow(); }

namespace {
std::function<void()>& flushObserver() {
    static std::function<void()> observer;
    return observer;
}
}  // namespace

void Window::setWindowSystemFlushObserver(std::function<void()> observer) { flushObserver() = std::move(observer); }

void Window::flushWindowSystem() {
    if (flushObserver()) flushObserver()();
    // On X the requests wait in the connection's buffer until the event loop flushes it; the
    // platform plug-in has loaded libxcb, whose flush sends them.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    using Flush = int (*)(xcb_connection_t*);
    // Looked up at run time, so there is no link dependency on libxcb. The lookup runs once, on
    // the first call that finds an X connection, and a null result is kept too, making later calls
    // do nothing here.
    static const auto flush = reinterpret_cast<Flush>(dlsym(RTLD_DEFAULT, "xcb_flush"));
    if (flush) flush(x11->connection());
}

void Window::setAlphaValue(double alpha) {
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    if (widget_) widget_->setWindowOpacity(alpha_);
}

QWidget* Window::attachedSheet() const {
    if (!widget_) return nullptr;
    // Dialogs parented to the widget are its direct children although they are windows themselves;
    // the first visible window-modal one is the answer.
    for (QWidget* child : widget_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isWindow() && child->isVisible() && child->windowModality() == Qt::WindowModal) return child;
    return nullptr;
}

void Window::setAcceptsMouseMovedEvents(bool flag) {
    acceptsMouseMoved_ = flag;
    if (widget_) widget_->setMouseTracking(flag);
}

std::shared_ptr<Screen> Window::screen() const { return Screen::screenForRect(frame()); }

// Both systems have y upward, so only the content origin is added: with content at (200, 150),
// base point (10, 20) becomes (210, 170).
Point Window::convertBaseToScreen(Point point) const {
    const Rect content = contentRect();
    return Point{content.minX() + point.x, content.minY() + point.y};
}

Point Window::convertScreenToBase(Point point) const {
    const Rect content = contentRect();
    return Point{point.x - content.minX(), point.y - content.minY()};
}

Rect Window::convertRectToScreen(const Rect& rect) const { return Rect(convertBaseToScreen(rect.origin), rect.size); }

Rect Window::convertRectFromScreen(const Rect& rect) const { return Rect(convertScreenToBase(rect.origin), rect.size); }

Point Window::mouseLocationOutsideOfEventStream() const {
    return convertScreenToBase(EventQueue::shared().pointerLocationOnScreen());
}

bool Window::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget_) {
        if (event->type() == QEvent::Resize && contentView_ && ownsWidget_) {
            contentView_->setGeometry(widget_->rect());
        } else if (event->type() == QEvent::Move) {
            // Child windows move with their parent.
            const QPoint delta = widget_->pos() - lastPosition_;
            lastPosition_ = widget_->pos();
            // A move from (100, 100) to (130, 90) shifts each child by (30, -10). Each child's own
            // filter then passes the shift to its children, and lastPosition_ is already updated,
            // so the same movement is not counted twice.
            if (!delta.isNull())
                for (Window* child : childWindows())
                    if (child->widget_) child->widget_->move(child->widget_->pos() + delta);
        }
    }
    // The base version answers false, so the widget still receives the event.
    return QObject::eventFilter(watched, event);
}

}  // namespace halverd
