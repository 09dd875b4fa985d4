#pragma once
// An image view: shows an image centred in its bounds, scaled down to fit when it is larger
// (keeping its proportions), never scaled up. It carries a target and an action for subclasses that
// act like buttons.

#include "toolkit/Image.h"
#include "toolkit/View.h"

#include <memory>

namespace halverd {

class ImageView : public View {
    Q_OBJECT
public:
    explicit ImageView(QWidget* parent = nullptr);
    explicit ImageView(const Rect& frame, QWidget* parent = nullptr);

    std::shared_ptr<Image> image() const { return image_; }
    void setImage(std::shared_ptr<Image> image);

    // Enabled state: QWidget's, shown here under the system's name.
    bool isEnabled() const { return QWidget::isEnabled(); }

    TargetAction& targetAction() { return targetAction_; }
    const TargetAction& targetAction() const { return targetAction_; }
    template <typename T>
    void setTarget(T* target) {
        targetAction_.setTarget(target);
    }
    template <typename T>
    void setAction(void (T::*method)(void*)) {
        targetAction_.setAction(method);
    }
    void* target() const { return targetAction_.target(); }
    // Sends the action to the target with the argument.
    bool sendAction(void* argument) { return targetAction_.sendAction(argument); }

    // Where the image is drawn in the bounds.
    Rect imageRect() const;

    void drawRect(const Rect& dirtyRect) override;

private:
    std::shared_ptr<Image> image_;
    TargetAction targetAction_;
};

}  // namespace halverd
