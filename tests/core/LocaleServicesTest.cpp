// Locale services: canonical identifiers, preferred languages from the environment, display
// names in the current locale.
#include "core/LocaleServices.h"

#include "support/Environment.h"
#include "support/QtPrinting.h"

#include <gtest/gtest.h>

namespace halverd {
namespace {

using testing_support::LanguageEnvironment;

// A hyphen becomes an underscore and each part gets its usual case: zh_hant_tw gives zh_Hant_TW.
// The old codes iw and in turn into he and id, spaces around the text and a codeset such as .UTF-8
// are dropped, and both an empty string and und give an empty identifier.
TEST(LocaleServices, CanonicalIdentifiers) {
    struct Case {
        const char* given;
        const char* canonical;
    };
    const Case cases[] = {
        {"de_DE", "de_DE"},
        {"de-DE", "de_DE"},
        {"EN_us", "en_US"},
        {"zh-Hans", "zh_Hans"},
        {"zh_hant_tw", "zh_Hant_TW"},
        {"pt-br", "pt_BR"},
        {"es-419", "es_419"},
        {"sr-Latn-RS", "sr_Latn_RS"},
        {"iw", "he"},
        {"in", "id"},
        {" fr ", "fr"},
        {"de_DE.UTF-8", "de_DE"},
        {"", ""},
        {"und", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocaleServices::canonicalLocaleIdentifierFromString(QString::fromUtf8(c.given)),
                  QString::fromUtf8(c.canonical))
            << c.given;
}

// The first value is a list separated by colons and comes before the second, so zh-Hans with
// ja_JP.UTF-8 gives zh_Hans and then ja_JP. Duplicates are judged after canonicalization: in
// de_DE:fr:de-DE the last entry equals the first and is dropped. With C, or with nothing set, the
// answer is en and not an empty list.
TEST(LocaleServices, PreferredLanguagesFollowTheEnvironment) {
    struct Case {
        const char* language;
        const char* lang;
        QStringList expected;
    };
    const Case cases[] = {
        {"de_DE:fr:de-DE", nullptr, {"de_DE", "fr"}},
        {nullptr, "pt_BR.UTF-8", {"pt_BR"}},
        {nullptr, "C", {"en"}},
        {nullptr, nullptr, {"en"}},
        {"zh-Hans", "ja_JP.UTF-8", {"zh_Hans", "ja_JP"}},
        // A script modifier is kept as the script; other modifiers go.
        {"sr@latin:sr_RS@cyrillic:uz_UZ.UTF-8@Cyrl",
         "ca_ES.UTF-8@valencia",
         {"sr_Latn", "sr_Cyrl_RS", "uz_Cyrl_UZ", "ca_ES"}},
        {"de_DE@euro:be_BY@latin:sd_IN@devanagari", nullptr, {"de_DE", "be_Latn_BY", "sd_Deva_IN"}},
    };
    for (const Case& c : cases) {
        // A named object lasts to the end of the loop body and so covers the call below; an
        // unnamed temporary would be gone before it.
        LanguageEnvironment environment(c.language, c.lang);
        EXPECT_EQ(LocaleServices::preferredLanguages(), c.expected) << (c.language ? c.language : "-");
    }
}

// An identifier that names no known language, or is empty, gives nullopt; the identifier itself is
// not handed back as a name.
TEST(LocaleServices, DisplayNamesInTheCurrentLanguage) {
    struct Case {
        const char* language;
        const char* identifier;
        std::optional<QString> name;
    };
    const Case cases[] = {
        {"de", "de", QStringLiteral("Deutsch")},
        {"de", "en", QStringLiteral("Englisch")},
        {"de", "pt_BR", QStringLiteral("Portugiesisch (Brasilien)")},
        {"fr", "de", QStringLiteral("Allemand")},  // capitalized as a menu item
        {"en", "zh_Hans", QStringLiteral("Chinese (Simplified)")},
        {"en", "ja", QStringLiteral("Japanese")},
        {"en", "qqq", std::nullopt},
        {"en", "zz_ZZ", std::nullopt},
        {"en", "", std::nullopt},
        {"en", "not a language", std::nullopt},
    };
    for (const Case& c : cases) {
        LanguageEnvironment environment(c.language);
        // Taken only after the row's environment is in place, because the language is settled at
        // this call.
        Locale current = LocaleServices::autoupdatingCurrentLocale();
        EXPECT_EQ(current.localeIdentifier(), QString::fromUtf8(c.language));
        EXPECT_EQ(current.displayNameForKey(LocaleKey::Identifier, QString::fromUtf8(c.identifier)), c.name)
            << c.language << " " << c.identifier;
    }
}

TEST(LocaleServices, CurrentLocaleIsReadAfreshAtEveryCall) {
    // Kept outside the two blocks so that both names can be compared once their environments have
    // ended. The first block sets the language through the list, the second through the locale
    // name alone.
    std::optional<QString> german, french;
    {
        LanguageEnvironment environment("de");
        german = LocaleServices::autoupdatingCurrentLocale().displayNameForKey(LocaleKey::Identifier, "en");
    }
    {
        LanguageEnvironment environment(nullptr, "fr_FR.UTF-8");
        french = LocaleServices::autoupdatingCurrentLocale().displayNameForKey(LocaleKey::Identifier, "en");
    }
    EXPECT_EQ(german, QStringLiteral("Englisch"));
    EXPECT_EQ(french, QStringLiteral("Anglais"));
}

}  // namespace
}  // namespace halverd
