// The login-name rule of a new person's account.
#include "core/AccountName.h"

#include <gtest/gtest.h>

namespace halverd {
namespace {

TEST(AccountName, TakesWhatUseraddTakesForAPerson) {
    // A name may have 32 characters but not 33. "root" is refused although its form would fit.
    const std::pair<QString, bool> cases[] = {
        {"jane", true},
        {"_jane", true},
        {"j-doe_2", true},
        {QString(32, u'j'), true},
        {QString(33, u'j'), false},
        {"", false},
        {"-r", false},
        {"root", false},
        {"a:b", false},
        {"jane\ndoe", false},
        {"jane\x7f", false},
        {"jane doe", false},
        {"Jane", false},
        {"2jane", false},
        {"jane$", false},
        {"j/ane", false},
        {QStringLiteral("jäne"), false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(isValidAccountName(name), valid) << name.toStdString();
}

TEST(AccountName, AnImagesOwnRuleServesButNeverLiftsTheFixedLimits) {
    // This pattern matches any text of one line, so the names still refused below fall to the
    // fixed limits, not to the rule.
    const QString loose = QStringLiteral("^.*$");
    for (const char* name : {"Jane", "2jane", "jane$"})
        EXPECT_TRUE(isValidAccountName(QString::fromLatin1(name), loose)) << name;
    for (const char* name : {"-r", "root", "a:b", "a\nb", "..", "a b"})
        EXPECT_FALSE(isValidAccountName(QString::fromLatin1(name), loose)) << name;
    EXPECT_FALSE(isValidAccountName(QString(33, u'j'), loose));
    // A rule that is no regular expression is the default one.
    EXPECT_TRUE(isValidAccountName(QStringLiteral("jane"), QStringLiteral("[")));
    // Shows that the default rule took over, and not that the check was dropped: "jane" passes and
    // "Jane" does not.
    EXPECT_FALSE(isValidAccountName(QStringLiteral("Jane"), QStringLiteral("[")));
    // A rule can also be stricter than the default: "jane" is refused where only digits match.
    EXPECT_FALSE(isValidAccountName(QStringLiteral("jane"), QStringLiteral("^[0-9]+$")));
}

}  // namespace
}  // namespace halverd
