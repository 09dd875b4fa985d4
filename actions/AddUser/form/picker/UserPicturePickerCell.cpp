/*
 * Paints one grid cell in two steps, fill and then picture, choosing color and opacity from the
 * cell's highlight and a flag shared by the whole process. The picker controller sets the flag
 * when a choice starts to flash and clears it when the fade begins.
 */
#include "actions/AddUser/form/picker/UserPicturePickerCell.h"

#include "toolkit/Color.h"
#include "toolkit/GraphicsContext.h"

namespace halverd {

namespace {
// One byte for the whole process, clear at load.
bool gFlashResultCell = false;
constexpr double kDimmedOpacity = 0.25;
}  // namespace

// The copy constructor is protected, which std::make_unique could not reach.
std::unique_ptr<Cell> UserPicturePickerCell::copy() const {
    return std::unique_ptr<Cell>(new UserPicturePickerCell(*this));
}

void UserPicturePickerCell::setFlashResultCell(bool flag) { gFlashResultCell = flag; }

bool UserPicturePickerCell::isFlashResultCell() { return gFlashResultCell; }

void UserPicturePickerCell::drawInteriorWithFrame(const Rect& cellFrame, View*) {
    const bool highlighted = isHighlighted();
    const Color fill = highlighted ? Color::selectedMenuItemColor() : Color::windowBackgroundColor();
    // The flashing cell alternates too: full opacity while highlighted, 0.25 in between.
    const double opacity = !highlighted && gFlashResultCell ? kDimmedOpacity : 1.0;
    fill.set();
    rectFill(cellFrame);
    if (const auto picture = image()) {
        const Rect whole(0, 0, picture->size().width, picture->size().height);
        picture->draw(imageRectForBounds(cellFrame), whole, CompositingOperation::SourceOver, opacity, true, nullptr);
    }
}

}  // namespace halverd
