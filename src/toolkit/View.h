#pragma once
// Views: QWidgets that speak the system's coordinates. A view's bounds are its own rectangle
// (origin 0,0; width and height of the widget), its frame the same rectangle in its superview's
// coordinates, or in its window's base coordinates when it has no superview view. Coordinates
// have their origin at the bottom left with y upward unless the view is flipped (origin at the
// top left, y downward). A view draws in drawRect with a graphics context in its own coordinates,
// and receives Qt's input as toolkit events (the current event is set while it handles one).

#include "toolkit/Event.h"
#include "toolkit/Geometry.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <typeindex>
#include <vector>

namespace halverd {

class Window;

using TrackingRectTag = int64_t;

class View : public QWidget {
    Q_OBJECT
public:
    explicit View(QWidget* parent = nullptr);
    // A view with a frame in its superview's coordinates (parent may be none).
    explicit View(const Rect& frame, QWidget* parent = nullptr);
    ~View() override;

    // The view's own rectangle: origin 0,0 and the widget's size.
    Rect bounds() const;
    // The view's rectangle in its superview's coordinates. A parent widget that is no view counts as
    // unflipped (for a window's content view these are the window's base coordinates); a view with no
    // parent keeps the rectangle it was given.
    Rect frame() const;
    void setFrame(const Rect& frame);
    void setFrameSize(Size size);
    void setFrameOrigin(Point origin);

    // The window the view is in, or none when the view is in no window (its top-level widget is
    // itself and no window holds it as its content).
    Window* window() const;
    // The nearest ancestor that is a view, or none.
    View* superview() const;

    // Flipped views have their origin at the top left, y growing downward.
    virtual bool isFlipped() const { return false; }

    // Conversions between this view's coordinates and another view's in the same window; `view`
    // none means the window's base coordinates. Sizes are not scaled (views are never scaled), so
    // sizes convert unchanged; rectangles convert by their corners and come out with a positive size.
    Point convertPointFromView(Point point, const View* view) const;
    Point convertPointToView(Point point, const View* view) const;
    Size convertSizeFromView(Size size, const View* view) const;
    Size convertSizeToView(Size size, const View* view) const;
    Rect convertRectFromView(const Rect& rect, const View* view) const;
    Rect convertRectToView(const Rect& rect, const View* view) const;

    // Marks the whole view, or a rectangle of it, for redrawing.
    void setNeedsDisplay(bool flag = true);
    void setNeedsDisplayInRect(const Rect& rect);

    // Tracking rectangles: when the pointer enters or leaves `rect` (in this view's coordinates),
    // the owner gets mouseEntered or mouseExited with the event. `assumeInside` starts the rectangle
    // as entered. Answers a tag for removeTrackingRect.
    TrackingRectTag addTrackingRect(const Rect& rect, View* owner, void* userData, bool assumeInside);
    void removeTrackingRect(TrackingRectTag tag);

    // Event handlers, called with the toolkit event (also the current event). A view that does not
    // take an event leaves it to its parent widget: the base versions do so.
    virtual void mouseDown(const Event& event);
    virtual void mouseUp(const Event& event);
    virtual void mouseDragged(const Event& event);
    virtual void rightMouseDown(const Event& event);
    virtual void mouseMoved(const Event& event);
    virtual void keyDown(const Event& event);
    virtual void mouseEntered(const Event& event);
    virtual void mouseExited(const Event& event);

    // Drawing: called with the rectangle to redraw (in this view's coordinates) and a current
    // graphics context on the view. The base version draws nothing.
    virtual void drawRect(const Rect& dirtyRect);

    // Hands a toolkit event to the handler for its kind, with the event made current; answers
    // whether the view took it (false also for kinds views do not handle here).
    bool dispatch(const Event& event);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct TrackingRect {
        TrackingRectTag tag;
        Rect rect;
        QPointer<View> owner;
        void* userData;
        bool inside;
    };
    // Delivers a Qt event as a toolkit event; answers whether the view took it.
    bool deliver(QEvent* event);
    void updateTrackingRects(QEvent* qtEvent, std::optional<QPointF> localPosition);

    std::vector<TrackingRect> trackingRects_;
    TrackingRectTag nextTrackingTag_ = 1;
    bool handled_ = true;
};

// A target and an action: the action is a method of the target taking one object argument, sent
// straight to the target (with no target, nothing is sent).
class TargetAction {
public:
    template <typename T>
    void setTarget(T* target) {
        target_ = target;
        targetType_ = typeid(T);
    }
    template <typename T>
    void setAction(void (T::*method)(void*)) {
        actionType_ = typeid(T);
        invoke_ = [method](void* target, void* argument) { (static_cast<T*>(target)->*method)(argument); };
    }
    void* target() const { return target_; }
    bool hasAction() const { return bool(invoke_); }
    // Sends the action to the target with the argument; answers whether it was sent. A target of
    // another class than the action's is not sent to.
    bool sendAction(void* argument) const {
        if (!target_ || !invoke_ || targetType_ != actionType_) return false;
        invoke_(target_, argument);
        return true;
    }

private:
    void* target_ = nullptr;
    std::type_index targetType_ = typeid(void);
    std::type_index actionType_ = typeid(void);
    std::function<void(void*, void*)> invoke_;
};

}  // namespace halverd
