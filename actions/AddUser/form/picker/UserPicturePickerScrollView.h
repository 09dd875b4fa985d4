#pragma once
// The pop-up's content when the grid does not fit the screen: the grid in a scrolling area that
// fills the pop-up, so that every picture can be reached. A grid that fits is the pop-up's
// content itself and never comes here.

#include "toolkit/View.h"

#include <QScrollArea>

namespace halverd {

class UserPicturePickerGrid;

class UserPicturePickerScrollView : public View {
    Q_OBJECT
public:
    // Takes the grid (the area owns it from now on).
    explicit UserPicturePickerScrollView(UserPicturePickerGrid* grid);

    // The scrolling area that holds a grid, or none for a grid that does not scroll.
    static QScrollArea* scrollAreaOf(const UserPicturePickerGrid* grid);
    // The room that the scroll bars take beside the grid.
    static double scrollBarExtent();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QScrollArea* area_;
};

}  // namespace halverd
