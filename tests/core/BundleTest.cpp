/*
 * Tests reading gettext .mo catalogs from memory and looking up texts through a bundle that keeps
 * such catalogs in its resources. One helper, makeCatalog, builds the catalogs byte by byte, both
 * for direct lookups and for the files that the plural test of Bundle puts in a temporary folder.
 * The MessageCatalog tests settle which plural form a rule picks and which files are refused; the
 * Bundle tests settle which language's catalog is asked and when the English text stands in. The
 * language comes from environment variables, so those tests set them around their lookups.
 */
#include "core/Bundle.h"
#include "core/MessageCatalog.h"
#include "support/AddUserFixture.h"
#include "support/Files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace halverd;
using namespace halverd::testing;

namespace {

// A compiled catalog of the given messages (header entry first), in either byte order.
QByteArray makeCatalog(std::vector<std::pair<QByteArray, QByteArray>> messages, bool bigEndian,
                       const QByteArray& pluralForms = {}) {
    // The header is stored as the translation of the empty key, and the plural rule travels in it.
    // Without a rule the Plural-Forms line is left out altogether.
    QByteArray header = "Content-Type: text/plain; charset=UTF-8\n";
    if (!pluralForms.isEmpty()) header += "Plural-Forms: " + pluralForms + "\n";
    messages.insert(messages.begin(), {"", header});
    // The .mo format wants the originals sorted, so that a reader can search by halving. The empty
    // key sorts first, which makes the header entry 0 of both tables; the damage test patches that
    // entry at a fixed offset.
    std::sort(messages.begin(), messages.end());
    const uint32_t n = uint32_t(messages.size());
    QByteArray out;
    auto word = [&](uint32_t w) {
        char b[4];
        if (bigEndian)
            qToBigEndian(w, b);
        else
            qToLittleEndian(w, b);
        out.append(b, 4);
    };
    // Seven 4-byte words come first (28 bytes), then two tables of 8 bytes an entry, then the
    // strings. With two messages and the header, n is 3: originals at 28, translations at 28 + 24
    // = 52, strings from 76.
    const uint32_t originals = 28, translations = originals + 8 * n;
    uint32_t offset = translations + 8 * n;
    // In order: magic number, revision, entry count, offsets of the two tables, then size and
    // offset of a hash table, here none. The comma operator runs the calls from left to right, so
    // this is also their order in the file.
    word(0x950412de), word(0), word(n), word(originals), word(translations), word(0), word(0);
    QByteArray strings;
    std::vector<std::pair<uint32_t, uint32_t>> table[2];
    // Both tables are worked out before either is written, because the strings come after them and
    // their offsets must be known first. A length leaves out the terminating zero byte, but the
    // next offset counts it: in the damage test "a" lies at 77 with length 1 and "key" follows at
    // 79.
    for (int side = 0; side < 2; ++side)
        for (const auto& m : messages) {
            const QByteArray& s = side ? m.second : m.first;
            table[side].emplace_back(uint32_t(s.size()), offset + uint32_t(strings.size()));
            strings += s + '\0';
        }
    for (int side = 0; side < 2; ++side)
        for (auto [length, at] : table[side]) word(length), word(at);
    return out + strings;
}

}  // namespace

// A false result means that there is no translation. An entry left untranslated, an absent key and
// the header's own key must all give it, so that a lookup can go on to the next language. A
// message with two forms, asked for without a count, gives the first.
TEST(MessageCatalog, ReadsBothByteOrders) {
    for (bool bigEndian : {false, true}) {
        auto catalog = MessageCatalog::fromData(makeCatalog({{"greeting", "Gr\xc3\xbc\xc3\x9f Gott"},
                                                             {"pear\0pears", QByteArray("Birne\0Birnen", 12)},
                                                             {"untranslated", ""}},
                                                            bigEndian));
        ASSERT_TRUE(catalog) << bigEndian;
        EXPECT_EQ(catalog->translation("greeting"), QString::fromUtf8("Gr\xc3\xbc\xc3\x9f Gott"));
        EXPECT_EQ(catalog->translation("pear"), "Birne");
        EXPECT_FALSE(catalog->translation("untranslated"));
        EXPECT_FALSE(catalog->translation("missing"));
        EXPECT_FALSE(catalog->translation(""));
    }
}

TEST(MessageCatalog, RefusesDamagedFilesWithoutReadingPastThem) {
    // Three entries with the header make 131 bytes, so the longest prefix has 130 and lacks just
    // the last zero byte.
    const QByteArray good = makeCatalog({{"a", "b"}, {"key", "text"}}, false);
    for (qsizetype length = 0; length < good.size(); ++length) {
        // Every prefix: refused, or (when the cut only loses trailing terminators) read within bounds.
        auto catalog = MessageCatalog::fromData(good.left(length));
        if (catalog) {
            // Two messages besides the header went in, so the header may not be counted.
            EXPECT_LE(catalog->size(), 2);
        }
    }
    auto patched = [&](qsizetype at, uint32_t value) {
        // The non-const data() below detaches this copy, so the good catalog stays whole and each
        // patched one differs from it in a single word.
        QByteArray bytes = good;
        qToLittleEndian(value, bytes.data() + at);
        return bytes;
    };
    // After the plain text come a wrong magic number, an unknown major revision, then bad counts,
    // offsets and lengths. The huge values also catch sums done in 32 bits: a table at 0xfffffff0
    // plus its 24 bytes wraps round to 8, which looks in bounds. The last patch moves the header's
    // translation to byte 130, from where its 40 bytes would run past the end at 131.
    const QByteArray damaged[] = {QByteArray("not a catalog at all, just some text"),
                                  patched(0, 0x12345678),
                                  patched(4, 2u << 16),
                                  patched(8, 0xffffffffu),
                                  patched(12, 0xfffffff0u),
                                  patched(16, uint32_t(good.size())),
                                  patched(28, 0xffffffffu),
                                  patched(32, 0xfffffff0u),
                                  patched(28 + 8 * 3 + 4, uint32_t(good.size()) - 1)};
    for (const QByteArray& bytes : damaged) {
        auto catalog = MessageCatalog::fromData(bytes);
        ASSERT_FALSE(catalog);
        EXPECT_FALSE(catalog.faultText().isEmpty());
    }
}

// The count's form by the catalog's own rule: English and German, French (0 and 1 singular), a
// three-form Slavic rule, and rules that are malformed or hostile, which count as English.
TEST(MessageCatalog, GivesThePluralFormTheLanguagesRuleNames) {
    // The counts tried sit at this rule's edges: 21 and 1001 get form 0, but 11 and 111 are
    // excepted by n%100 and get form 2. Likewise 22 gets form 1, and 12 gets form 2.
    const QByteArray slavic =
        "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && "
        "(n%100<10 || n%100>=20) ? 1 : 2);";
    // Neither long rule is malformed as an expression, so it takes a limit in the reader to turn
    // them down. If they were obeyed, a count of 0 would give form 0, "A"; the expected "B" shows
    // that the English rule took over.
    const QByteArray deep = "nplurals=2; plural=" + QByteArray(5000, '(') + "n" + QByteArray(5000, ')') + ";";
    QByteArray longChain = "nplurals=2; plural=n";
    for (int i = 0; i < 5000; ++i) longChain += "+n";
    struct Case {
        const char* name;
        QByteArray rule;
        std::vector<std::pair<unsigned long, const char*>> expected;
        // The length is passed because a plain literal would end at its first zero byte.
        QByteArray forms = QByteArray("A\0B\0C", 5);
    };
    // In the precedence case the whole sum is the condition of the inner choice. For n = 3 it is 0
    // * 2 + 1 - 1 + 3 - 3 = 0, so form 2; for n = 4 it is 1 * 2 + 1 - 1 + 4 - 4 = 2, so form 1.
    const std::vector<Case> cases = {
        {"english and german", "nplurals=2; plural=(n != 1);", {{0, "B"}, {1, "A"}, {2, "B"}, {21, "B"}}},
        {"french", "nplurals=2; plural=(n > 1);", {{0, "A"}, {1, "A"}, {2, "B"}, {100, "B"}}},
        {"slavic",
         slavic,
         {{1, "A"}, {2, "B"}, {4, "B"}, {5, "C"}, {11, "C"}, {12, "C"}, {21, "A"}, {22, "B"}, {111, "C"}, {1001, "A"}}},
        {"one form", "nplurals=1; plural=0;", {{0, "A"}, {1, "A"}, {7, "A"}}},
        {"precedence",
         "nplurals=3; plural=n==1 ? 0 : !(n%2) * 2 + 1 - 1 / 1 + n - n ? 1 : 2;",
         {{1, "A"}, {3, "C"}, {4, "B"}}},
        {"no rule", "", {{0, "B"}, {1, "A"}, {2, "B"}}},
        {"malformed", "nplurals=2; plural=n >;", {{1, "A"}, {2, "B"}}},
        {"unbalanced", "nplurals=2; plural=(n > 1;", {{0, "B"}, {1, "A"}}},
        {"unknown name", "nplurals=2; plural=m != 1;", {{0, "B"}, {1, "A"}}},
        {"no count", "plural=n > 1;", {{0, "B"}, {1, "A"}}},
        {"too deep", deep, {{0, "B"}, {1, "A"}}},
        {"too long", longChain, {{0, "B"}, {1, "A"}}},
        // A rule that divides by zero or names a form the message lacks gives no text, and the
        // lookup moves on (here: to nothing).
        {"division by zero", "nplurals=2; plural=n / (n - n);", {{1, ""}, {2, ""}}},
        {"beyond the forms", "nplurals=3; plural=n > 1 ? 2 : 0;", {{1, "A"}, {2, ""}}, QByteArray("A\0B", 3)},
    };
    for (const Case& c : cases) {
        // The key holds singular and plural with a zero byte between them, 10 bytes in all. The
        // lookup without a count must give "A" even where the rule divides by zero, so it may not
        // depend on the rule.
        auto catalog = MessageCatalog::fromData(makeCatalog({{QByteArray("item\0items", 10), c.forms}}, false, c.rule));
        ASSERT_TRUE(catalog) << c.name;
        for (auto [n, form] : c.expected) {
            auto text = catalog->translation("item", "items", n);
            // An absent text becomes an empty one here, which is how the table writes "no
            // translation".
            EXPECT_EQ(text.value_or(QString()), QString::fromLatin1(form)) << c.name << ", n = " << n;
        }
        // The singular lookup of a message with plural forms gives its first form.
        EXPECT_EQ(catalog->translation("item"), "A") << c.name;
    }
}

TEST(Bundle, GivesPluralFormsInTheUsersLanguageAndEnglishWithoutACatalog) {
    QTemporaryDir dir;
    const QByteArray message("%1 file\0%1 files", 16);
    writeFile(
        dir.filePath("B/Resources/locale/fr/LC_MESSAGES/Localizable.mo"),
        makeCatalog({{message, QByteArray("%1 fichier\0%1 fichiers", 22)}}, false, "nplurals=2; plural=(n > 1);"));
    // This catalog exists but lacks the message. So "de" alone ends in English, while "de:fr" goes
    // on to French and its rule, under which 0 takes the singular.
    writeFile(dir.filePath("B/Resources/locale/de/LC_MESSAGES/Localizable.mo"),
              makeCatalog({{"other", "andere"}}, false, "nplurals=2; plural=(n != 1);"));
    auto bundle = Bundle::make("b", dir.filePath("B"));
    struct Case {
        const char* language;
        unsigned long n;
        const char* expected;
    };
    for (const Case& c : {Case{"fr", 0, "%1 fichier"}, Case{"fr", 1, "%1 fichier"}, Case{"fr", 2, "%1 fichiers"},
                          Case{"de", 0, "%1 files"}, Case{"de", 1, "%1 file"}, Case{"de:fr", 0, "%1 fichier"},
                          Case{"ru", 5, "%1 files"},
                          // English before French: the English forms, though only French has a catalog.
                          Case{"en:fr", 0, "%1 files"}, Case{"en_GB:fr", 2, "%1 files"}}) {
        // The bundle was made before any of these values were set, so the language has to be read
        // at the lookup and not when the bundle is made.
        ScopedEnvironment env{{"LANGUAGE", c.language}, {"LC_ALL", std::nullopt}, {"LANG", "C.UTF-8"}};
        EXPECT_EQ(bundle->localizedStringForKey("%1 file", "%1 files", c.n, QString()), c.expected)
            << c.language << " " << c.n;
    }
    // No catalog at all: the English forms.
    auto bare = Bundle::make("bare", dir.filePath("missing"));
    ScopedEnvironment env{{"LANGUAGE", "fr"}};
    // The text comes back with its %1 in place, so putting the number in is left to the caller.
    EXPECT_EQ(bare->localizedStringForKey("1 item", "%1 items", 1, QString()), "1 item");
    EXPECT_EQ(bare->localizedStringForKey("1 item", "%1 items", 0, QString()), "%1 items");
}

// An absent folder, a definition that cannot be parsed and one whose top level is an array each
// give a fault. A folder without any definition is still a bundle, only with an empty identifier.
TEST(Bundle, ReadsItsDefinitionAndRefusesBrokenOnes) {
    auto bundle = addUserBundle();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.zelmor.halverd.action.AddUser");
    EXPECT_TRUE(bundle->definition().value(u"parameters").isDictionary());

    QTemporaryDir dir;
    Expected<std::shared_ptr<Bundle>> missing = Bundle::bundleWithPath(dir.filePath("missing.halverdaction"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.faultText().contains("missing.halverdaction"));
    writeFile(dir.filePath("Broken.halverdaction/definition.plist"), "<plist><dict><key>x");
    Expected<std::shared_ptr<Bundle>> broken = Bundle::bundleWithPath(dir.filePath("Broken.halverdaction"));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.faultText().contains("definition.plist"));
    writeFile(dir.filePath("Array.halverdaction/definition.plist"),
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    EXPECT_FALSE(Bundle::bundleWithPath(dir.filePath("Array.halverdaction")));
    QDir().mkpath(dir.filePath("Bare.halverdaction"));
    auto bare = Bundle::bundleWithPath(dir.filePath("Bare.halverdaction"));
    ASSERT_TRUE(bare);
    EXPECT_TRUE((*bare)->bundleIdentifier().isEmpty());
}

TEST(Bundle, LocalizedTextsFollowThePreferredLanguagesWithoutASystemLocale) {
    auto bundle = addUserBundle();
    const QString english = "Enter the full name of the user account.";
    const QString german = "Geben Sie den vollständigen Namen des Benutzerkontos ein.";
    const QString french = "Saisissez le nom complet du compte utilisateur.";
    // A region (de_AT, de-DE) or a codeset (fr_CA.UTF-8) falls back to the bare language, a list
    // passes over ja to French, and LC_ALL beats LANG when LANGUAGE is unset. A value that is a
    // path and not a language leaves the text English.
    struct Case {
        std::optional<std::string> language, lcAll, lang;
        QString text;
    } cases[] = {
        {"de", std::nullopt, "C.UTF-8", german},
        {"fr", std::nullopt, "C.UTF-8", french},
        {"de_AT", std::nullopt, "C.UTF-8", german},
        {"de-DE", std::nullopt, "C.UTF-8", german},
        {"fr_CA.UTF-8", std::nullopt, "C.UTF-8", french},
        {"ja:fr:de", std::nullopt, "C.UTF-8", french},
        {"ja", std::nullopt, "C.UTF-8", english},
        {std::nullopt, std::nullopt, "de_DE.UTF-8", german},
        {std::nullopt, "fr_FR.UTF-8", "de_DE.UTF-8", french},
        {std::nullopt, std::nullopt, "C.UTF-8", english},
        {"../../../../etc", std::nullopt, "C", english},
    };
    for (const auto& c : cases) {
        // LC_MESSAGES ranks between LC_ALL and LANG, so a value left over from the shell running
        // the tests would decide the cases that rely on LANG.
        ScopedEnvironment env{
            {"LANGUAGE", c.language}, {"LC_ALL", c.lcAll}, {"LC_MESSAGES", std::nullopt}, {"LANG", c.lang}};
        EXPECT_EQ(bundle->localizedStringForKey("userNameErrorMessage", "", ""), c.text)
            << c.language.value_or("-") << " " << c.lcAll.value_or("-") << " " << c.lang.value_or("-");
    }
    ScopedEnvironment env{{"LANGUAGE", "de"}, {"LANG", "C.UTF-8"}};
    // When nothing is found, the caller's fallback comes back, or else the key. An unknown table
    // ends the same way: the default table is not tried, though it has this key.
    EXPECT_EQ(bundle->localizedStringForKey("noSuchKey", "", ""), "noSuchKey");
    EXPECT_EQ(bundle->localizedStringForKey("noSuchKey", "Fallback", ""), "Fallback");
    EXPECT_EQ(bundle->localizedStringForKey("userNameErrorMessage", "", "NoSuchTable"), "userNameErrorMessage");
    for (const char* key : {"invalidInputErrorMessage", "userNameErrorMessage", "shortNameErrorMessage",
                            "userPictureErrorMessage", "passwordErrorText"}) {
        for (const char* language : {"en", "de", "fr"}) {
            // This sets LANGUAGE alone; LANG still comes from the environment above. As a failed
            // lookup returns the key, a text that differs from it was found.
            ScopedEnvironment one{{"LANGUAGE", language}};
            EXPECT_NE(bundle->localizedStringForKey(key, "", ""), key) << language << " " << key;
        }
    }
}
