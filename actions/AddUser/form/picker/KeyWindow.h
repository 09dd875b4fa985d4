#pragma once
// The picker's pop-up window: borderless, yet it may become the key window, so that it takes the
// keyboard while it is open.

#include "toolkit/Window.h"

namespace halverd {

class KeyWindow : public Window {
    Q_OBJECT
public:
    using Window::Window;
    bool canBecomeKeyWindow() const override;
};

}  // namespace halverd
