/*
 * Checks how compiled message catalogs are read and how a bundle gives its definition and
 * localized texts. Catalogs are built in memory by makeCatalog, then handed to
 * MessageCatalog::fromData intact, cut short or with one word patched. The bundle tests load the
 * Add User bundle or small directories written below a QTemporaryDir. Language lookups depend on
 * process-wide environment variables, so those tests set them through ScopedEnvironment before
 * asking for a text.
 */
#include "support/host/Bundle.h"
#include "support/platform/MessageCatalog.h"
#include "support/AddUserFixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace halverd;
using namespace halverd::testing;

namespace {

// A compiled catalog of the given messages (header entry first), in either byte order.
QByteArray makeCatalog(std::vector<std::pair<QByteArray, QByteArray>> messages, bool bigEndian) {
    // The header goes in before the count is taken and the list sorted. The catalog format wants
    // its originals in sorted order, and the empty id sorts first, so the header is entry 0.
    messages.insert(messages.begin(), {"", "Content-Type: text/plain; charset=UTF-8\n"});
    std::sort(messages.begin(), messages.end());
    const uint32_t n = uint32_t(messages.size());
    QByteArray out;
    auto word = [&](uint32_t w) {
        char b[4];
        if (bigEndian) qToBigEndian(w, b);
        else qToLittleEndian(w, b);
        out.append(b, 4);
    };
    // The head is seven words of 4 bytes, hence 28; both tables take 8 bytes an entry. With three
    // entries the translations table starts at 52 and the strings at 76.
    const uint32_t originals = 28, translations = originals + 8 * n;
    uint32_t offset = translations + 8 * n;
    word(0x950412de), word(0), word(n), word(originals), word(translations), word(0), word(0);
    QByteArray strings;
    std::vector<std::pair<uint32_t, uint32_t>> table[2];
    for (int side = 0; side < 2; ++side)
        for (const auto& m : messages) {
            const QByteArray& s = side ? m.second : m.first;
            table[side].emplace_back(uint32_t(s.size()), offset + uint32_t(strings.size()));
            // The terminator is written but not counted in the length: "key" is entered as 3 and
            // takes 4 bytes.
            strings += s + '\0';
        }
    for (int side = 0; side < 2; ++side)
        for (auto [length, at] : table[side]) word(length), word(at);
    return out + strings;
}

// An ASSERT needs a function returning void and leaves that function alone: after a failed open
// the calling test still goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

}  // namespace

TEST(MessageCatalog, ReadsBothByteOrders) {
    for (bool bigEndian : {false, true}) {
        // The explicit 12 keeps the NUL between Birne and Birnen, where a plain C string would
        // end; the lookup below gives the part before it.
        auto catalog = MessageCatalog::fromData(
            makeCatalog({{"greeting", "Gr\xc3\xbc\xc3\x9f Gott"}, {"pear\0pears", QByteArray("Birne\0Birnen", 12)},
                         {"untranslated", ""}}, bigEndian));
        ASSERT_TRUE(catalog) << bigEndian;
        EXPECT_EQ(catalog->translation("greeting"), QString::fromUtf8("Gr\xc3\xbc\xc3\x9f Gott"));
        EXPECT_EQ(catalog->translation("pear"), "Birne");
        // An empty translation counts as none, and asking for the empty id must not hand out the
        // header entry.
        EXPECT_FALSE(catalog->translation("untranslated"));
        EXPECT_FALSE(catalog->translation("missing"));
        EXPECT_FALSE(catalog->translation(""));
    }
}

TEST(MessageCatalog, RefusesDamagedFilesWithoutReadingPastThem) {
    const QByteArray good = makeCatalog({{"a", "b"}, {"key", "text"}}, false);
    for (qsizetype length = 0; length < good.size(); ++length) {
        // Every prefix: refused, or (when the cut only loses trailing terminators) read within bounds.
        auto catalog = MessageCatalog::fromData(good.left(length));
        if (catalog) { EXPECT_LE(catalog->size(), 2); }
    }
    auto patched = [&](qsizetype at, uint32_t value) {
        QByteArray bytes = good;
        qToLittleEndian(value, bytes.data() + at);
        return bytes;
    };
    // The patches hit the magic number, the major revision (upper 16 bits), the count, both table
    // offsets, and the length and offset of the first original. The last one, at 28 + 24 + 4 = 56,
    // moves the header's 40-byte translation to the final byte of the file, so it would run past
    // the end.
    const QByteArray damaged[] = {
        QByteArray("not a catalog at all, just some text"), patched(0, 0x12345678), patched(4, 2u << 16),
        patched(8, 0xffffffffu), patched(12, 0xfffffff0u), patched(16, uint32_t(good.size())),
        patched(28, 0xffffffffu), patched(32, 0xfffffff0u), patched(28 + 8 * 3 + 4, uint32_t(good.size()) - 1)};
    for (const QByteArray& bytes : damaged) {
        QString error;
        EXPECT_FALSE(MessageCatalog::fromData(bytes, &error));
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(Bundle, ReadsItsDefinitionAndRefusesBrokenOnes) {
    auto bundle = addUserBundle();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.zelmor.halverd.action.AddUser");
    EXPECT_TRUE(bundle->definition().value(u"parameters").isDictionary());

    QTemporaryDir dir;
    QString error;
    EXPECT_FALSE(Bundle::bundleWithPath(dir.filePath("missing.halverdaction"), &error));
    EXPECT_TRUE(error.contains("missing.halverdaction"));
    writeFile(dir.filePath("Broken.halverdaction/definition.plist"), "<plist><dict><key>x");
    EXPECT_FALSE(Bundle::bundleWithPath(dir.filePath("Broken.halverdaction"), &error));
    EXPECT_TRUE(error.contains("definition.plist"));
    writeFile(dir.filePath("Array.halverdaction/definition.plist"),
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    EXPECT_FALSE(Bundle::bundleWithPath(dir.filePath("Array.halverdaction"), &error));
    // A directory without a definition still loads, with an empty identifier; a definition that is
    // broken or not a dictionary is refused.
    QDir().mkpath(dir.filePath("Bare.halverdaction"));
    auto bare = Bundle::bundleWithPath(dir.filePath("Bare.halverdaction"));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->bundleIdentifier().isEmpty());
}

TEST(Bundle, LocalizedTextsFollowThePreferredLanguagesWithoutASystemLocale) {
    auto bundle = addUserBundle();
    const QString english = "Enter the full name of the user account.";
    const QString german = "Geben Sie den vollständigen Namen des Benutzerkontos ein.";
    const QString french = "Saisissez le nom complet du compte utilisateur.";
    // LANGUAGE is a list tried in order: ja has no texts, so ja:fr:de gives French and ja alone
    // falls back to English. A region or charset falls away, and LC_ALL goes before LANG.
    struct Case { std::optional<std::string> language, lcAll, lang; QString text; } cases[] = {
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
        // LC_MESSAGES is held at nullopt so that a value from the machine running the test cannot
        // decide a case.
        ScopedEnvironment env{{"LANGUAGE", c.language}, {"LC_ALL", c.lcAll}, {"LC_MESSAGES", std::nullopt}, {"LANG", c.lang}};
        EXPECT_EQ(bundle->localizedStringForKey("userNameErrorMessage", "", ""), c.text)
            << c.language.value_or("-") << " " << c.lcAll.value_or("-") << " " << c.lang.value_or("-");
    }
    ScopedEnvironment env{{"LANGUAGE", "de"}, {"LANG", "C.UTF-8"}};
    // A key without a text gives the fallback, or the key itself when the fallback is empty; an
    // unknown table acts like an unknown key.
    EXPECT_EQ(bundle->localizedStringForKey("noSuchKey", "", ""), "noSuchKey");
    EXPECT_EQ(bundle->localizedStringForKey("noSuchKey", "Fallback", ""), "Fallback");
    EXPECT_EQ(bundle->localizedStringForKey("userNameErrorMessage", "", "NoSuchTable"), "userNameErrorMessage");
    for (const char* key : {"invalidInputErrorMessage", "userNameErrorMessage", "shortNameErrorMessage",
                            "userPictureErrorMessage", "passwordErrorText"}) {
        // As a missing text comes back as its key, a result that differs from the key was found in
        // a table.
        for (const char* language : {"en", "de", "fr"}) {
            ScopedEnvironment one{{"LANGUAGE", language}};
            EXPECT_NE(bundle->localizedStringForKey(key, "", ""), key) << language << " " << key;
        }
    }
}
