// The toolkit's pop-up button: a menu of items with represented objects.
#include "toolkit/PopUpButton.h"

#include <gtest/gtest.h>

namespace halverd {
namespace {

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
    ASSERT_TRUE(button.selectedItem().has_value());
    EXPECT_EQ(button.selectedItem()->title, u"English");

    button.setMenu(menuOf({{"Fran\xc3\xa7" "ais", "fr"}}));
    EXPECT_EQ(button.count(), 1);
    EXPECT_EQ(button.itemText(0), QString::fromUtf8("Fran\xc3\xa7" "ais"));
    EXPECT_EQ(button.indexOfItemWithRepresentedObject(Value("en")), -1);
    EXPECT_EQ(button.selectedItem()->representedObject, Value("fr"));

    button.setMenu(Menu(QStringLiteral("Languages")));
    EXPECT_EQ(button.count(), 0);
    EXPECT_FALSE(button.selectedItem().has_value());
    button.selectItemAtIndex(0);
    EXPECT_FALSE(button.selectedItem().has_value());
}

TEST(PopUpButton, SelectionByRepresentedObjectFindsTheFirstMatch) {
    PopUpButton button;
    button.setMenu(menuOf({{"English", "en"}, {"Deutsch", "de"}, {"Deutsch (again)", "de"}, {"None", Value()}}));
    struct Case { Value object; qsizetype index; };
    const Case cases[] = {{Value("de"), 1}, {Value("en"), 0}, {Value("fr"), -1}, {Value(), -1}, {Value(1), -1}};
    for (const Case& c : cases) EXPECT_EQ(button.indexOfItemWithRepresentedObject(c.object), c.index);

    button.selectItemAtIndex(button.indexOfItemWithRepresentedObject(Value("de")));
    EXPECT_EQ(button.selectedItem()->title, u"Deutsch");
    button.selectItemAtIndex(7);  // no item there: nothing selected
    EXPECT_FALSE(button.selectedItem().has_value());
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
    button.setMenu(menuOf({{"A", "a"}}));
    button.sizeToFit();
    EXPECT_EQ(button.width(), narrow);
}

}  // namespace
}  // namespace halverd
