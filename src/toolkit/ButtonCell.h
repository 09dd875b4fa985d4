#pragma once
// Button cells: a cell with a button kind, a bezel style, a border and an image position. Only
// what the system's code uses is drawn: a borderless, shadowless square cell draws no bezel.

#include "toolkit/Cell.h"

namespace halverd {

enum class ButtonType { MomentaryLight, PushOnPushOff, Toggle, Switch, Radio, MomentaryChange, OnOff, MomentaryPushIn };
enum class BezelStyle { Rounded, RegularSquare, ShadowlessSquare, SmallSquare };
enum class CellImagePosition { NoImage, ImageOnly, ImageLeft, ImageRight, ImageBelow, ImageAbove, ImageOverlaps };

class ButtonCell : public Cell {
public:
    ButtonCell() = default;
    std::unique_ptr<Cell> copy() const override;

    ButtonType buttonType() const { return buttonType_; }
    void setButtonType(ButtonType type) { buttonType_ = type; }
    BezelStyle bezelStyle() const { return bezelStyle_; }
    void setBezelStyle(BezelStyle style) { bezelStyle_ = style; }
    bool isBordered() const { return bordered_; }
    void setBordered(bool flag) { bordered_ = flag; }
    CellImagePosition imagePosition() const { return imagePosition_; }
    void setImagePosition(CellImagePosition position) { imagePosition_ = position; }

    // A bordered cell draws a one-point frame in the window background's darker shade, then the
    // interior; a borderless one only the interior.
    void drawWithFrame(const Rect& cellFrame, View* controlView) override;
    // The image rectangle: inside a bordered cell's two-point inset, centred, scaled down to fit.
    Rect imageRectForBounds(const Rect& cellFrame) const override;

protected:
    ButtonCell(const ButtonCell&) = default;

private:
    ButtonType buttonType_ = ButtonType::MomentaryPushIn;
    BezelStyle bezelStyle_ = BezelStyle::Rounded;
    bool bordered_ = true;
    CellImagePosition imagePosition_ = CellImagePosition::NoImage;
};

}  // namespace halverd
