#pragma once
// Windows: top-level Qt widgets seen in screen coordinates (origin at the bottom left of the
// primary screen, y upward). A window's frame is its outer rectangle on screen; its base
// coordinates have their origin at the bottom left of its content area, y upward. A Window either
// makes and owns its widget (the pop-up, made with a content rectangle) or stands for a top-level
// widget made elsewhere (the form's window), in which case the widget owns it.
//
// Borderless windows have no title bar or frame. Child windows are ordered above their parent and
// move with it. The pointer position "outside the event stream" is asked of the window system at
// the moment of the call; tests give a pointer source of their own.

#include "toolkit/Color.h"
#include "toolkit/Geometry.h"
#include "toolkit/View.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace halverd {

class Screen;

enum class WindowLevel { Normal, PopUpMenu };
enum class WindowOrderingMode { Below = -1, Out = 0, Above = 1 };

class Window : public QObject {
    Q_OBJECT
public:
    // A window of our own with a content rectangle in screen coordinates. Borderless windows have no
    // decoration (their frame is their content rectangle). Buffered and deferred are accepted as the
    // window system's own business: every Qt window is buffered, and the widget is made at once.
    Window(const Rect& contentRect, bool borderless, bool buffered, bool defer);
    ~Window() override;

    // The window standing for a widget's top-level widget: the one that holds it, made on first
    // request for a top-level widget made elsewhere. None when the top-level widget is a view that no
    // window holds (a view in no window), or for no widget.
    static Window* windowForWidget(const QWidget* widget);
    // The Window already standing for a top-level widget, or none (makes nothing).
    static Window* existingWindowForWidget(const QWidget* topLevel);

    // The top-level widget (for an own window: the frameless surface the content view fills).
    QWidget* widget() const { return widget_; }

    // Whether the window may become the key window (take the keyboard). Borderless windows may not
    // unless a subclass says so.
    virtual bool canBecomeKeyWindow() const;
    bool isBorderless() const { return borderless_; }

    void setBackgroundColor(const Color& color);
    Color backgroundColor() const { return backgroundColor_; }
    // Whether the window system draws a shadow around the window (where it draws shadows at all).
    void setHasShadow(bool flag);
    bool hasShadow() const { return hasShadow_; }
    // A window that is not opaque shows what is behind it wherever it draws nothing.
    void setOpaque(bool flag);
    bool isOpaque() const { return opaque_; }
    // The pop-up menu level keeps the window above normal windows.
    void setLevel(WindowLevel level);
    WindowLevel level() const { return level_; }

    // The view that fills the content area (owned by the widget; the old one is deleted).
    void setContentView(View* view);
    View* contentView() const { return contentView_; }

    // The frame in screen coordinates. setFrame moves and resizes the window; with display, it is
    // redrawn at once.
    Rect frame() const;
    void setFrame(const Rect& frame, bool display);
    // The content rectangle in screen coordinates.
    Rect contentRect() const;

    // Child windows are ordered above (or below) this window and move with it.
    void addChildWindow(Window* child, WindowOrderingMode ordered);
    void removeChildWindow(Window* child);
    std::vector<Window*> childWindows() const;
    Window* parentWindow() const { return parent_; }

    // Shows the window in front of the others and, when it can become key, gives it the keyboard.
    void makeKeyAndOrderFront();
    // Takes the window off the screen (it stays as it is, ready to be shown again).
    void orderOut();
    bool isVisible() const;
    bool isKeyWindow() const;

    // Opacity of the whole window, 0 to 1.
    double alphaValue() const { return alpha_; }
    void setAlphaValue(double alpha);

    // Sends the requests the window system has not been sent yet (an opacity, a move) now,
    // rather than when the host's loop next waits: a step of an animation is then seen when it is
    // made. Nothing where the platform sends at once. Tests watch it through the observer.
    static void flushWindowSystem();
    static void setWindowSystemFlushObserver(std::function<void()> observer);

    // The sheet shown on the window, or none: a window-modal dialog over it while it shows.
    QWidget* attachedSheet() const;

    // Whether the window asks for mouse-moved events (pointer moves without a button held).
    bool acceptsMouseMovedEvents() const { return acceptsMouseMoved_; }
    void setAcceptsMouseMovedEvents(bool flag);

    // The screen holding the largest part of the window's frame, or none.
    std::shared_ptr<Screen> screen() const;

    // Between base coordinates and screen coordinates.
    Point convertBaseToScreen(Point point) const;
    Point convertScreenToBase(Point point) const;
    Rect convertRectToScreen(const Rect& rect) const;
    Rect convertRectFromScreen(const Rect& rect) const;

    // The pointer's position in base coordinates, asked of the window system now (through the
    // event queue, whose scripted pointer tests set).
    Point mouseLocationOutsideOfEventStream() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit Window(QWidget* adopted);
    void applyWindowFlags();

    QPointer<QWidget> widget_;
    bool ownsWidget_ = false;
    bool borderless_ = false;
    bool buffered_ = true;
    bool defer_ = false;
    Color backgroundColor_;
    bool hasShadow_ = true;
    bool opaque_ = true;
    WindowLevel level_ = WindowLevel::Normal;
    QPointer<View> contentView_;
    double alpha_ = 1.0;
    bool acceptsMouseMoved_ = false;
    Window* parent_ = nullptr;
    std::vector<QPointer<Window>> children_;
    QPoint lastPosition_;
};

}  // namespace halverd
