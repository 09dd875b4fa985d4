/*
 * Puts the picture grid inside a Qt scroll area that fills the view, and has pictures prepared as
 * they scroll into sight. The grid finds its way back to the area through scrollAreaOf, which
 * depends on the parent chain that setWidget builds.
 */
#include "actions/AddUser/form/picker/UserPicturePickerScrollView.h"

#include "actions/AddUser/form/picker/UserPicturePickerGrid.h"

#include <QApplication>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>

namespace halverd {

UserPicturePickerScrollView::UserPicturePickerScrollView(UserPicturePickerGrid* grid) : area_(new QScrollArea(this)) {
    setObjectName(QStringLiteral("pictureScrollView"));
    area_->setObjectName(QStringLiteral("pictureScrollArea"));
    area_->setFrameShape(QFrame::NoFrame);
    area_->setFocusPolicy(Qt::NoFocus);
    area_->setWidgetResizable(false);
    area_->setBackgroundRole(QPalette::Base);
    // setWidget makes the grid a child of the area's viewport and hands its ownership to the area.
    area_->setWidget(grid);
    // What scrolls into view is made ready as it comes, as the first view was.
    auto prepare = [this, grid] {
        const QWidget* viewport = area_->viewport();
        const QPoint offset = grid->mapFrom(viewport, QPoint(0, 0));
        grid->preparePictures(Rect(offset.x(), offset.y(), viewport->width(), viewport->height()));
    };
    connect(area_->horizontalScrollBar(), &QScrollBar::valueChanged, this, prepare);
    connect(area_->verticalScrollBar(), &QScrollBar::valueChanged, this, prepare);
}

QScrollArea* UserPicturePickerScrollView::scrollAreaOf(const UserPicturePickerGrid* grid) {
    if (!grid) return nullptr;
    QWidget* viewport = grid->parentWidget();
    auto* area = viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
    // A grid outside a scroll area gives null, which the grid's methods take to mean that nothing
    // scrolls.
    return area && area->widget() == grid ? area : nullptr;
}

double UserPicturePickerScrollView::scrollBarExtent() {
    return QApplication::style() ? QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent) : 16;
}

void UserPicturePickerScrollView::resizeEvent(QResizeEvent* event) {
    // No layout manages the area, so it has to follow the view's size here.
    area_->setGeometry(rect());
    View::resizeEvent(event);
}

}  // namespace halverd
