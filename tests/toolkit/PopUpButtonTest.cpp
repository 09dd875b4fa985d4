// The toolkit's pop-up button: a menu of items with represented objects.
#include "toolkit/PopUpButton.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace halverd {
namespace {

// Drives the pop-up button through menu replacement, selection by index and by represented object,
// sizing, and wheel events. The helper here turns title and object pairs into a menu in the order
// given, so an item's index is its position in the list. Each test makes its own button and hands
// it a whole menu; later checks read back what that menu left behind. An empty optional, or the
// index -1, stands for no selection or no match.
Menu menuOf(std::initializer_list<std::pair<const char*, Value>> items) {
    Menu menu(QStringLiteral("Languages"));
    for (const auto& [title, object] : items) menu.addItem({QString::fromUtf8(title), object});
    return menu;
}

TEST(PopUpButton, ANewMenuReplacesTheOldOneAndItsItems) {
    PopUpButton button;
    EXPECT_FALSE(button.selectedItem().has_value());
    button.setMenu(menuOf({{"English", "en"}, {"Deutsch", "de"}, {"Deutsch (again)", "de"}}));
    EXPECT_EQ(button.count(), 3);
    EXPECT_EQ(button.menu().title(), u"Languages");
    // Setting a menu selects its first item without being asked, whereas a button without a menu
    // has no selection.
    ASSERT_TRUE(button.selectedItem().has_value());
    EXPECT_EQ(button.selectedItem()->title, u"English");

    // The literal is split after the escape because a hex escape takes in each hex digit that
    // follows: with "ais" joined on, its "a" would become part of the escape.
    button.setMenu(
        menuOf({{"Fran\xc3\xa7"
                 "ais",
                 "fr"}}));
    EXPECT_EQ(button.count(), 1);
    EXPECT_EQ(button.itemText(0), QString::fromUtf8("Fran\xc3\xa7"
                                                    "ais"));
    // The object came from the menu just replaced, so finding it would mean old items had
    // survived.
    EXPECT_EQ(button.indexOfItemWithRepresentedObject(Value("en")), -1);
    EXPECT_EQ(button.selectedItem()->representedObject, Value("fr"));

    button.setMenu(Menu(QStringLiteral("Languages")));
    EXPECT_EQ(button.count(), 0);
    EXPECT_FALSE(button.selectedItem().has_value());
    // Index 0 is out of range in an empty menu and must be tolerated, not selected.
    button.selectItemAtIndex(0);
    EXPECT_FALSE(button.selectedItem().has_value());
}

TEST(PopUpButton, SelectionByRepresentedObjectFindsTheFirstMatch) {
    PopUpButton button;
    button.setMenu(menuOf({{"English", "en"}, {"Deutsch", "de"}, {"Deutsch (again)", "de"}, {"None", Value()}}));
    struct Case {
        Value object;
        qsizetype index;
    };
    // "de" is held by items 1 and 2, and the lower index wins. An empty value gives -1 even though
    // the item "None" holds one, so such an item can be reached by index alone.
    const Case cases[] = {{Value("de"), 1}, {Value("en"), 0}, {Value("fr"), -1}, {Value(), -1}, {Value(1), -1}};
    for (const Case& c : cases) EXPECT_EQ(button.indexOfItemWithRepresentedObject(c.object), c.index);

    button.selectItemAtIndex(button.indexOfItemWithRepresentedObject(Value("de")));
    EXPECT_EQ(button.selectedItem()->title, u"Deutsch");
    button.selectItemAtIndex(7);  // no item there: nothing selected
    EXPECT_FALSE(button.selectedItem().has_value());
    // Puts a selection back so that the -1 below has something to clear, and reaches the second
    // "de" item, which a lookup by object does not return.
    button.selectItemAtIndex(2);
    EXPECT_EQ(button.indexOfSelectedItem(), 2);
    button.selectItemAtIndex(-1);
    EXPECT_FALSE(button.selectedItem().has_value());
}

TEST(PopUpButton, SizeToFitFollowsTheWidestItem) {
    PopUpButton button;
    button.setMenu(menuOf({{"A", "a"}}));
    button.sizeToFit();
    const int narrow = button.width();
    button.setMenu(menuOf({{"A", "a"}, {"A much, much longer language name", "b"}}));
    button.sizeToFit();
    EXPECT_GT(button.width(), narrow);
    // Going back to the short menu shows that the width shrinks too, and does not stay at the
    // widest it has been.
    button.setMenu(menuOf({{"A", "a"}}));
    button.sizeToFit();
    EXPECT_EQ(button.width(), narrow);
}

TEST(PopUpButton, TheWheelLeavesTheChoiceAlone) {
    // A plain combo box turns under the wheel; the pop-up button leaves the wheel to what holds it.
    PopUpButton button;
    QComboBox plain;
    button.setMenu(menuOf({{"English", "en"},
                           {"Deutsch", "de"},
                           {"Fran\xc3\xa7"
                            "ais",
                            "fr"}}));
    plain.addItems({QStringLiteral("English"), QStringLiteral("Deutsch"), QStringLiteral("Fran\u00e7ais")});
    // The cast gives both pointers one type; without it the braced list could not be deduced.
    for (QComboBox* box : {static_cast<QComboBox*>(&button), &plain}) {
        // The middle of three items leaves room to move either way.
        box->setCurrentIndex(1);
        box->show();
    }
    // The notches must not cancel out: the plain box goes from 1 to 2, back to 1, then to 0.
    // Stopping after two would leave it at 1 and make the last check fail.
    for (int notches : {-1, 1, 1}) {
        SCOPED_TRACE(notches);
        for (QComboBox* box : {static_cast<QComboBox*>(&button), &plain}) {
            const QPointF at(5, 5);
            QWheelEvent wheel(at, box->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(box, &wheel);
        }
        EXPECT_EQ(button.indexOfSelectedItem(), 1);
    }
    EXPECT_NE(plain.currentIndex(), 1) << "the wheel events reach the boxes";
}

}  // namespace
}  // namespace halverd
