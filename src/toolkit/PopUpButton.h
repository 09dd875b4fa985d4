#pragma once
// The toolkit's pop-up button: a QComboBox showing a menu whose items carry a title and a
// represented object.

#include "core/Value.h"

#include <QComboBox>
#include <QString>

#include <optional>
#include <vector>

namespace halverd {

struct MenuItem {
    QString title;
    Value representedObject;
};

// A menu: a title and its items, in order. A value: a pop-up button keeps its own copy.
class Menu {
public:
    explicit Menu(QString title = QString()) : title_(std::move(title)) {}
    const QString& title() const { return title_; }
    void addItem(MenuItem item) { items_.push_back(std::move(item)); }
    const std::vector<MenuItem>& items() const { return items_; }
    qsizetype numberOfItems() const { return qsizetype(items_.size()); }

private:
    QString title_;
    std::vector<MenuItem> items_;
};

class PopUpButton : public QComboBox {
    Q_OBJECT
public:
    explicit PopUpButton(QWidget* parent = nullptr);

    // Shows the menu in place of the previous one and all its items. The first item, if any,
    // is selected.
    void setMenu(Menu menu);
    const Menu& menu() const { return menu_; }
    qsizetype numberOfItems() const { return menu_.numberOfItems(); }

    // Selects the item at the index; -1 (or any index without an item) selects nothing.
    void selectItemAtIndex(qsizetype index);
    qsizetype indexOfSelectedItem() const { return currentIndex(); }
    // The index of the first item whose represented object equals the object, or -1. None
    // equals no item's object.
    qsizetype indexOfItemWithRepresentedObject(const Value& object) const;
    // The selected item, or none when nothing is selected (an empty menu).
    std::optional<MenuItem> selectedItem() const;

    // Resizes the button to fit its widest item.
    void sizeToFit();

protected:
    // A pop-up button does not turn under the wheel: the wheel scrolls what holds it.
    void wheelEvent(QWheelEvent* event) override;

private:
    Menu menu_;
};

}  // namespace halverd
