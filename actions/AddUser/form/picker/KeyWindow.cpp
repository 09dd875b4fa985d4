/*
 * Overrides the toolkit's key-window test so that it succeeds for each window of this class.
 */
#include "actions/AddUser/form/picker/KeyWindow.h"

namespace halverd {

bool KeyWindow::canBecomeKeyWindow() const { return true; }

}  // namespace halverd
