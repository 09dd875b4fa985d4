// The action's language menu: what it lists, from which file, named in which language.
#include "actions/AddUser/form/QIMAddUserForm.h"
#include "actions/AddUser/run/QIMAddUserLanguage.h"
#include "core/InstallPaths.h"
#include "core/PropertyList.h"
#include "toolkit/PopUpButton.h"

#include "support/Environment.h"
#include "support/QtPrinting.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace halverd {
namespace {

using testing_support::LanguageEnvironment;
using testing_support::ScopedEnvironment;

using Items = std::vector<std::pair<QString, QString>>;  // title, represented object

// Each test writes a list file and passes its path to build(), which fills the pop-up and returns
// what it then holds as pairs to compare. No form is loaded; the button is all the action gets.
class LanguageMenu : public testing::Test {
protected:
    // Connected by hand, as there is no form to do it. The action is declared after the button and
    // so destroyed before it, which keeps this pointer valid for the action's whole life.
    LanguageMenu() { action._languageButton = &button; }

    // A list file holding these bytes, named by the setting.
    QString listFile(const QByteArray& bytes) {
        // The counter gives each call a file of its own, so that a table can hold several lists at
        // once.
        QString path = dir.filePath(QStringLiteral("languages-%1.plist").arg(++files));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // The file is closed as the function returns, so the bytes are on disk before anyone reads
        // the path.
        return path;
    }
    QString listFile(const Value& root) { return listFile(dataFromPropertyList(root, PropertyListFormat::Xml)); }

    // The setting holds for this one call and is then restored. The menu is read back from the
    // button, and its title and count are checked with each build.
    Items build(const QString& path) {
        ScopedEnvironment setting{{kLanguageListVariable, path.toUtf8().constData()}};
        action.buildLanguagesMenu();
        Items items;
        for (const MenuItem& item : button.menu().items()) {
            EXPECT_TRUE(item.representedObject.isString());
            items.emplace_back(item.title, item.representedObject.toString());
        }
        EXPECT_EQ(button.menu().title(), u"Languages");
        EXPECT_EQ(button.count(), qsizetype(items.size()));
        return items;
    }

    QTemporaryDir dir;
    int files = 0;
    PopUpButton button;
    QIMAddUserForm action;
};

TEST_F(LanguageMenu, ListsTheFileInOrderByNamesInTheUsersLanguage) {
    LanguageEnvironment german("de");
    // The order is the file's, not the alphabet's, and "pt-br" comes out as pt_BR.
    const Items expected = {{"Englisch", "en"},
                            {"Franz\u00f6sisch", "fr"},
                            {"Portugiesisch (Brasilien)", "pt_BR"},
                            {"Chinesisch (Vereinfacht)", "zh_Hans"}};
    EXPECT_EQ(build(listFile(Value(Array{"en", "fr", "pt-br", "zh_Hans"}))), expected);
    // Binary property lists are read as well.
    EXPECT_EQ(
        build(listFile(dataFromPropertyList(Value(Array{"en", "fr", "pt-br", "zh_Hans"}), PropertyListFormat::Binary))),
        expected);
}

TEST_F(LanguageMenu, WithoutAReadableListTheMenuListsThePreferredLanguages) {
    // LANGUAGE is followed in its order, with the second fr_CA dropped, and LANG comes last
    // without its ".UTF-8". The names are in French because fr_CA is the first choice.
    LanguageEnvironment preferred("fr_CA:de:fr_CA", "pt_BR.UTF-8");
    const Items expected = {
        {"Fran\u00e7ais (Canada)", "fr_CA"}, {"Allemand", "de"}, {"Portugais (Br\u00e9sil)", "pt_BR"}};
    EXPECT_EQ(build(dir.filePath(QStringLiteral("missing.plist"))), expected);
    EXPECT_EQ(build(dir.path()), expected);  // a folder is no readable file
}

// A file that is missing leads to the preferred languages, but one that is there with the wrong
// contents does not: the menu stays empty. /proc/self/mem belongs to the second kind, as it can be
// opened but not read from its start.
TEST_F(LanguageMenu, ContentsThatAreNoLanguageListGiveAnEmptyMenu) {
    LanguageEnvironment english("en");
    struct Case {
        const char* name;
        QString path;
    };
    const Case cases[] = {
        {"not a property list", listFile(QByteArray("en, de, fr\n"))},
        {"an empty file", listFile(QByteArray())},
        {"an empty array", listFile(Value(Array{}))},
        {"a dictionary at the root", listFile(Value(Dictionary{{"languages", Value(Array{"en"})}}))},
        {"a string at the root", listFile(Value("en"))},
        {"no string in the array", listFile(Value(Array{Value(1), Value(Array{"en"}), Value(Dictionary{})}))},
        {"identifiers without a name", listFile(Value(Array{"qqq", "", "not a language"}))},
        {"contents that cannot be read", QStringLiteral("/proc/self/mem")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without an item from an earlier build, an empty menu would not show that the old one was
        // cleared.
        build(listFile(Value(Array{"de"})));  // something to replace
        ASSERT_EQ(button.count(), 1);
        EXPECT_EQ(build(c.path), Items());
        EXPECT_FALSE(button.selectedItem().has_value());
    }
}

TEST_F(LanguageMenu, ItemsCarryCanonicalIdentifiersAndRepeatsStay) {
    LanguageEnvironment english("en");
    // "de-DE" and "DE_de" both become de_DE and both stay, unlike in the list of preferred
    // languages. The number and the nameless "qqq" are left out, and the old code "iw" turns into
    // "he".
    const Items items = build(listFile(Value(Array{"de", "de-DE", Value(7), "DE_de", "qqq", "iw"})));
    const Items expected = {
        {"German", "de"}, {"German (Germany)", "de_DE"}, {"German (Germany)", "de_DE"}, {"Hebrew", "he"}};
    EXPECT_EQ(items, expected);
    // Two items carry de_DE, at 1 and 2; the search gives the first.
    EXPECT_EQ(button.indexOfItemWithRepresentedObject(Value("de_DE")), 1);
    EXPECT_EQ(button.indexOfItemWithRepresentedObject(Value("de-DE")), -1);  // stored only in canonical form
}

// The blocks end one language before the next begins. The file is the same in both, so the changed
// titles can only come from looking the names up anew at each build.
TEST_F(LanguageMenu, EachBuildReplacesTheMenuWithNamesOfTheMomentsLanguage) {
    const QString path = listFile(Value(Array{"de", "en"}));
    {
        LanguageEnvironment german("de");
        EXPECT_EQ(build(path), Items({{"Deutsch", "de"}, {"Englisch", "en"}}));
    }
    {
        // LANGUAGE is unset here, which leaves LANG to decide.
        LanguageEnvironment french(nullptr, "fr_FR.UTF-8");
        EXPECT_EQ(build(path), Items({{"Allemand", "de"}, {"Anglais", "en"}}));
    }
}

TEST(LanguageMenuWithoutWidgets, DefaultIdentifierIsTheFirstPreferredLanguageInCanonicalForm) {
    QIMAddUserForm action;
    struct Case {
        const char* language;
        const char* lang;
        std::optional<QString> expected;
    };
    // LANGUAGE goes before LANG, and the "C" locale counts as English. A LANG that names no
    // language gives no identifier at all, not English.
    const Case cases[] = {
        {"pt-br:de", nullptr, QStringLiteral("pt_BR")},
        {nullptr, "de_DE.UTF-8", QStringLiteral("de_DE")},
        {nullptr, "C", QStringLiteral("en")},
        {nullptr, "not a language", std::nullopt},
    };
    for (const Case& c : cases) {
        LanguageEnvironment environment(c.language, c.lang);
        EXPECT_EQ(action.defaultLanguageID(), c.expected);
    }
    // Headless: no pop-up to fill, and nothing breaks.
    action.buildLanguagesMenu();
}

TEST(LanguageMenuWithoutWidgets, TheShippedListIsTheDefaultAndEveryLanguageHasAName) {
    // A null value removes the variable, so the path below is the built-in default.
    ScopedEnvironment unset{{kLanguageListVariable, nullptr}};
    const QString path = languageListFilePath();
    EXPECT_EQ(path, QStringLiteral(HALVERD_BUILD_DIR "/share/halverd/languages.plist"));
    std::optional<Value> identifiers = languageIdentifiersFromFile(path);
    ASSERT_TRUE(identifiers && identifiers->array());
    // A lower bound, so languages can be added to the list without touching the test.
    EXPECT_GE(identifiers->array()->size(), 30u);
    for (const char* language : {"en", "de", "ja"}) {
        std::vector<LanguageMenuEntry> entries = languageMenuEntries(identifiers, Locale(QString::fromUtf8(language)));
        // Identifiers without a name are dropped from the entries, so equal sizes mean that each
        // one has a name in this language.
        EXPECT_EQ(entries.size(), identifiers->array()->size()) << language;
        QStringList seen;
        for (const LanguageMenuEntry& entry : entries) {
            // Repeats in a list are kept by the menu, so the shipped list itself must have none.
            EXPECT_FALSE(seen.contains(entry.identifier)) << entry.identifier.toStdString();
            seen += entry.identifier;
            EXPECT_NE(entry.title, entry.identifier);
        }
    }
}

}  // namespace
}  // namespace halverd
