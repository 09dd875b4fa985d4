// Locale names of language identifiers, and key files edited with their other lines kept.
#include "actions/CreateAccounts/run/DesktopSettings.h"

#include "support/QtPrinting.h"

#include <gtest/gtest.h>

namespace halverd::accounts {
namespace {

// A bare language gains a region, so "de" gives de_DE. A script is used up in choosing one: Hans
// gives CN and Hant gives TW. A region that is given stays, after "-" as after "_". "eo" gets no
// region, and an empty identifier gives no locale rather than a bare ".UTF-8".
TEST(DesktopSettings, LocaleNamesTakeTheLikelyRegion) {
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {"de", QStringLiteral("de_DE.UTF-8")},      {"zh_Hans", QStringLiteral("zh_CN.UTF-8")},
        {"zh-Hant", QStringLiteral("zh_TW.UTF-8")}, {"pt_BR", QStringLiteral("pt_BR.UTF-8")},
        {"en", QStringLiteral("en_US.UTF-8")},      {"fr-CA", QStringLiteral("fr_CA.UTF-8")},
        {"eo", QStringLiteral("eo.UTF-8")},         {"", std::nullopt},
    };
    for (const auto& [identifier, locale] : cases)
        EXPECT_EQ(localeNameForLanguage(QString::fromUtf8(identifier)), locale) << identifier;
}

TEST(DesktopSettings, AKeyFileKeepsItsOtherLinesAndComments) {
    const QByteArray before =
        "# top comment\n[daemon]\n# keep me\n#AutomaticLogin = user1\nTimedLogin=x\n\n[security]\nAllowRoot=false\n";
    const Expected<QByteArray> after =
        keyFileWithValues(before, {{"daemon", "AutomaticLogin", "jane"}, {"daemon", "AutomaticLoginEnable", "true"}});
    ASSERT_TRUE(after) << after.faultText().toStdString();
    // Fragments of several lines also prove that the lines stay next to each other, so a new key
    // may not be put between the comment and TimedLogin.
    for (const char* kept :
         {"# top comment", "# keep me\n#AutomaticLogin = user1\nTimedLogin=x", "[security]\nAllowRoot=false"})
        EXPECT_TRUE(after->contains(kept)) << kept << "\n" << after->constData();
    EXPECT_TRUE(after->contains("AutomaticLogin=jane\n"));
    EXPECT_TRUE(after->contains("AutomaticLoginEnable=true\n"));
    // A second edit changes the value in place.
    const Expected<QByteArray> again = keyFileWithValues(*after, {{"daemon", "AutomaticLogin", "joe"}});
    ASSERT_TRUE(again) << again.faultText().toStdString();
    // The count sees only the live key: in AutomaticLoginEnable an "E" comes before the "=", and
    // the commented line has a space there. A second line for joe would make it 2.
    EXPECT_EQ(again->count("AutomaticLogin="), 1);
    EXPECT_TRUE(again->contains("AutomaticLogin=joe\n"));
}

TEST(DesktopSettings, BytesThatAreNoKeyFileAreRefused) {
    const Expected<QByteArray> refused = keyFileWithValues(QByteArray("not a key file\n"), {{"User", "Icon", "x"}});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.faultText().isEmpty());
    EXPECT_FALSE(isKeyFile("no group"));
    EXPECT_TRUE(isKeyFile("[User]\nIcon=x\n"));
}

}  // namespace
}  // namespace halverd::accounts
