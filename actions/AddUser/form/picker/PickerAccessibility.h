#pragma once
// Accessibility of the picture grid: assistive technologies see the grid as a list of the stock
// pictures, each named by its file name without the extension, the highlighted one selected; the
// picture well is a button whose press opens the picker.

namespace halverd {

// Makes the grid's accessible interface known to Qt; once is enough, later calls do nothing.
void installPickerAccessibility();

}  // namespace halverd
