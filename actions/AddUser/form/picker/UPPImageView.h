#pragma once
// The picture well of the account form: an image view that shows the user picture and acts like a
// button. A click (when enabled), or Return, Enter or Space, sends its action to its target with an
// empty argument; Backspace, Delete and Forward Delete are taken and do nothing, so the picture
// cannot be removed. While the mouse is inside (reported by a tracking rectangle whose owner the
// well is), an enabled well whose window shows no sheet draws a translucent gray overlay with a
// drop-down arrow over its picture. The overlay is made once, at the first drawing that shows it.
// The well always draws a frame, and a placeholder figure while it has no picture. A well with no
// pictures to offer (an empty picture folder) neither shows the overlay nor answers a click.

#include "toolkit/ImageView.h"

#include <QString>

class QPainter;

#include <memory>
#include <optional>

namespace halverd {

class UPPImageView : public ImageView {
    Q_OBJECT
public:
    explicit UPPImageView(QWidget* parent = nullptr);
    explicit UPPImageView(const Rect& frame, QWidget* parent = nullptr);
    ~UPPImageView() override;

    // The full path of the picture shown, or none.
    const std::optional<QString>& imagePath() const { return imagePath_; }
    void setImagePath(std::optional<QString> path);

    // The drop-down overlay, or none until it is first needed.
    std::shared_ptr<Image> dropDownImage() const { return dropDownImage_; }
    void setDropDownImage(std::shared_ptr<Image> image) { dropDownImage_ = std::move(image); }

    bool isMouseInside() const { return mouseInside_; }

    // Whether there are pictures to pick from; true until the picker finds none.
    bool offersPictures() const { return offersPictures_; }
    void setOffersPictures(bool flag);

    void mouseEntered(const Event& event) override;
    void mouseExited(const Event& event) override;
    void mouseDown(const Event& event) override;
    void keyDown(const Event& event) override;
    void drawRect(const Rect& dirtyRect) override;

signals:
    // The well shows another picture (its path changed).
    void imagePathChanged();

private:
    void drawPlaceholder(QPainter& painter) const;
    void drawFrame(QPainter& painter) const;

    std::optional<QString> imagePath_;
    std::shared_ptr<Image> dropDownImage_;
    bool mouseInside_ = false;
    bool offersPictures_ = true;
};

}  // namespace halverd
