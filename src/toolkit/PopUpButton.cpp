/*
 * Fills the combo box with the titles of a menu and keeps the represented objects in menu_, so
 * that row n of the box is item n of the menu and -1 stands for no selection.
 */
#include "toolkit/PopUpButton.h"

#include <QWheelEvent>

namespace halverd {

PopUpButton::PopUpButton(QWidget* parent) : QComboBox(parent) {
    // The size follows the items, so that sizeToFit fits the current menu, not the first one.
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
}

void PopUpButton::setMenu(Menu menu) {
    menu_ = std::move(menu);
    // Clearing and refilling would otherwise announce indexes of a half-filled box.
    QSignalBlocker quiet(this);
    clear();
    for (const MenuItem& item : menu_.items()) QComboBox::addItem(item.title);
    QComboBox::setCurrentIndex(menu_.items().empty() ? -1 : 0);
    quiet.unblock();
    // Sent by hand, once, because listeners must hear of a new menu even when the index goes from
    // 0 to 0.
    emit currentIndexChanged(currentIndex());
}

void PopUpButton::selectItemAtIndex(qsizetype index) {
    setCurrentIndex(index >= 0 && index < numberOfItems() ? int(index) : -1);
}

qsizetype PopUpButton::indexOfItemWithRepresentedObject(const Value& object) const {
    if (object.isNone()) return -1;
    const auto& items = menu_.items();
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].representedObject == object) return qsizetype(i);
    return -1;
}

std::optional<MenuItem> PopUpButton::selectedItem() const {
    int index = currentIndex();
    if (index < 0 || index >= numberOfItems()) return std::nullopt;
    return menu_.items()[size_t(index)];
}

void PopUpButton::wheelEvent(QWheelEvent* event) { event->ignore(); }

void PopUpButton::sizeToFit() {
    updateGeometry();
    resize(sizeHint());
}

}  // namespace halverd
