#pragma once
// A cell of the picture grid: a borderless, image-only push-in button cell that draws its own
// interior, a fill that shows whether it is highlighted and its picture over it. While the
// process-wide flash-result flag is set, unhighlighted cells show their picture at a quarter
// opacity, so that the chosen picture stands out while it flashes.

#include "toolkit/ButtonCell.h"

namespace halverd {

class UserPicturePickerCell : public ButtonCell {
public:
    UserPicturePickerCell() = default;
    std::unique_ptr<Cell> copy() const override;

    // Fill: the selected-menu-item color when highlighted, else the window background color;
    // then the picture at the button cell's image rectangle, upright, at full opacity, or at 0.25
    // while unhighlighted with the flash-result flag set. A cell without a picture shows the fill
    // alone. Draws nothing else.
    void drawInteriorWithFrame(const Rect& cellFrame, View* controlView) override;

    // The flash-result flag, shared by every cell; clear at start. Changing it redraws nothing.
    static void setFlashResultCell(bool flag);
    static bool isFlashResultCell();

protected:
    UserPicturePickerCell(const UserPicturePickerCell&) = default;
};

}  // namespace halverd
