// Password hashes in the methods login.defs names, checked with libxcrypt's crypt.
#include "core/PasswordHash.h"

#include <crypt.h>

#include <gtest/gtest.h>

namespace halverd::accounts {
namespace {

TEST(PasswordHash, EachMethodGivesAHashThatCryptGivesBack) {
    const QByteArray password = QStringLiteral("pässwörd with spaces").toUtf8();
    const std::pair<const char*, const char*> cases[] = {
        {"YESCRYPT", "$y$"}, {"yescrypt", "$y$"}, {"SHA512", "$6$"}, {"SHA256", "$5$"}, {"", "$y$"}, {"BOGUS", "$y$"},
    };
    for (const auto& [method, prefix] : cases) {
        const Expected<QByteArray> hash = hashPassword(password, QString::fromLatin1(method));
        ASSERT_TRUE(hash) << method;
        EXPECT_TRUE(hash->startsWith(prefix)) << method << " " << hash->constData();
        EXPECT_EQ(QByteArray(crypt(password.constData(), hash->constData())), *hash) << method;
        EXPECT_FALSE(hash->contains(':')) << "a shadow field never holds a colon";
    }
}

TEST(PasswordHash, TwoHashesOfOnePasswordHaveTheirOwnSalt) {
    EXPECT_NE(hashPassword("secret", "SHA512"), hashPassword("secret", "SHA512"));
}

TEST(PasswordHash, APasswordWithAZeroByteIsRefused) {
    const Expected<QByteArray> hash = hashPassword(QByteArray("ab\0cd", 5), "YESCRYPT");
    ASSERT_FALSE(hash);
    EXPECT_FALSE(hash.faultText().isEmpty());
}

}  // namespace
}  // namespace halverd::accounts
