// Password hashes in the methods login.defs names, checked with libxcrypt's crypt_r.
#include "core/PasswordHash.h"

#include <crypt.h>

#include <gtest/gtest.h>

#include <memory>

namespace halverd::accounts {
namespace {

// Passes the finished hash as the setting, from which crypt_r takes method, cost and salt, so the
// right password gives the same hash back. A null result becomes an empty array, which equals no
// real hash.
QByteArray cryptAgain(const QByteArray& password, const QByteArray& hash) {
    // crypt_data takes up many kilobytes, so it is kept off the stack. make_unique also zeroes it,
    // as crypt_r wants before its first use.
    auto data = std::make_unique<crypt_data>();
    const char* again = crypt_r(password.constData(), hash.constData(), data.get());
    // The result points into data, so it is copied before data is freed.
    return again ? QByteArray(again) : QByteArray();
}

using Settings = std::map<QString, QString>;

// Costs are pulled into the range of their method: a yescrypt factor of 0 gives 1 and 40 gives 11,
// 10 SHA rounds give 1000, and a bcrypt cost of 3 gives 4. Numbers may be hexadecimal, so 0x1B58
// is 7000. A minimum above the maximum wins, as 9000 does over 8000. Text that is no number counts
// as not set, which leaves 5 for yescrypt and 0 for SHA.
TEST(PasswordHash, TheSettingsNameTheMethodAndCostAsTheShadowToolsReadThem) {
    struct Case {
        Settings defs;
        std::optional<HashMethod> method;
    };
    const Case cases[] = {
        {{}, HashMethod{"$y$", 5}},
        {{{"ENCRYPT_METHOD", "YESCRYPT"}, {"YESCRYPT_COST_FACTOR", "8"}}, HashMethod{"$y$", 8}},
        {{{"ENCRYPT_METHOD", "yescrypt"}, {"YESCRYPT_COST_FACTOR", "0"}}, HashMethod{"$y$", 1}},
        {{{"ENCRYPT_METHOD", "YESCRYPT"}, {"YESCRYPT_COST_FACTOR", "40"}}, HashMethod{"$y$", 11}},
        {{{"ENCRYPT_METHOD", "YESCRYPT"}, {"YESCRYPT_COST_FACTOR", "many"}}, HashMethod{"$y$", 5}},
        {{{"ENCRYPT_METHOD", "SHA512"}}, HashMethod{"$6$", 0}},
        {{{"ENCRYPT_METHOD", "SHA512"}, {"SHA_CRYPT_MIN_ROUNDS", "6000"}}, HashMethod{"$6$", 6000}},
        {{{"ENCRYPT_METHOD", "SHA512"}, {"SHA_CRYPT_MAX_ROUNDS", "0x1B58"}}, HashMethod{"$6$", 7000}},
        {{{"ENCRYPT_METHOD", "SHA256"}, {"SHA_CRYPT_MIN_ROUNDS", "9000"}, {"SHA_CRYPT_MAX_ROUNDS", "8000"}},
         HashMethod{"$5$", 9000}},
        {{{"ENCRYPT_METHOD", "SHA256"}, {"SHA_CRYPT_MIN_ROUNDS", "10"}, {"SHA_CRYPT_MAX_ROUNDS", "10"}},
         HashMethod{"$5$", 1000}},
        {{{"ENCRYPT_METHOD", "SHA256"}, {"SHA_CRYPT_MAX_ROUNDS", "5000000000"}}, HashMethod{"$5$", 999999999}},
        {{{"ENCRYPT_METHOD", "SHA256"}, {"SHA_CRYPT_MIN_ROUNDS", "lots"}}, HashMethod{"$5$", 0}},
        {{{"ENCRYPT_METHOD", "BCRYPT"}}, HashMethod{"$2b$", 13}},
        {{{"ENCRYPT_METHOD", "BLOWFISH"}, {"BCRYPT_MIN_ROUNDS", "6"}}, HashMethod{"$2b$", 6}},
        {{{"ENCRYPT_METHOD", "BCRYPT"}, {"BCRYPT_MIN_ROUNDS", "2"}, {"BCRYPT_MAX_ROUNDS", "3"}}, HashMethod{"$2b$", 4}},
        {{{"ENCRYPT_METHOD", "BCRYPT"}, {"BCRYPT_MAX_ROUNDS", "40"}}, HashMethod{"$2b$", 31}},
        {{{"ENCRYPT_METHOD", "DES"}}, std::nullopt},
        {{{"ENCRYPT_METHOD", "MD5"}}, std::nullopt},
        {{{"ENCRYPT_METHOD", "ROT13"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Used for the trace only. at() throws on a key that is not in the map, so the count is
        // asked first.
        const QString named =
            c.defs.count(QStringLiteral("ENCRYPT_METHOD")) ? c.defs.at(QStringLiteral("ENCRYPT_METHOD")) : QString();
        SCOPED_TRACE(named.toStdString());
        const std::optional<HashMethod> method = hashMethodForSettings(c.defs);
        // Ends the test when just one side has a value, so past the next line both can be read.
        ASSERT_EQ(method.has_value(), c.method.has_value());
        if (!method) continue;
        EXPECT_EQ(method->prefix, c.method->prefix);
        EXPECT_EQ(method->cost, c.method->cost);
    }
}

TEST(PasswordHash, RoundsBetweenTheMinimumAndTheMaximumStayInTheirRange) {
    const Settings defs{
        {"ENCRYPT_METHOD", "SHA512"}, {"SHA_CRYPT_MIN_ROUNDS", "5000"}, {"SHA_CRYPT_MAX_ROUNDS", "5003"}};
    // The cost may differ from call to call, so a single call would show little. If 5004 were
    // wrongly possible and all five values equally likely, twenty calls would miss it only about
    // once in a hundred runs.
    for (int i = 0; i < 20; ++i) {
        const unsigned long rounds = hashMethodForSettings(defs)->cost;
        EXPECT_GE(rounds, 5000u);
        EXPECT_LE(rounds, 5003u);
    }
}

// Only the settings of the method in use are looked at: a yescrypt factor of 11 is reported by
// default but not under BCRYPT, and nothing is reported for DES. The limit is stricter than the
// range hashMethodForSettings keeps to, which still accepts 11.
TEST(PasswordHash, ACostAboveItsMostIsNamedWithTheMost) {
    struct Case {
        Settings defs;
        const char* setting;  // "" when every cost is within its most
        long most;
    };
    const Case cases[] = {
        {{}, "", 0},
        {{{"YESCRYPT_COST_FACTOR", "10"}}, "", 0},
        {{{"YESCRYPT_COST_FACTOR", "11"}}, "YESCRYPT_COST_FACTOR", kMostYescryptCostFactor},
        {{{"YESCRYPT_COST_FACTOR", "many"}}, "", 0},
        {{{"ENCRYPT_METHOD", "SHA512"}, {"SHA_CRYPT_MIN_ROUNDS", "10000000"}}, "", 0},
        {{{"ENCRYPT_METHOD", "SHA512"}, {"SHA_CRYPT_MAX_ROUNDS", "5000000000"}},
         "SHA_CRYPT_MAX_ROUNDS",
         kMostShaCryptRounds},
        {{{"ENCRYPT_METHOD", "BCRYPT"}, {"BCRYPT_MIN_ROUNDS", "0x20"}}, "BCRYPT_MIN_ROUNDS", kMostBcryptRounds},
        {{{"ENCRYPT_METHOD", "BCRYPT"}, {"BCRYPT_MIN_ROUNDS", "16"}, {"BCRYPT_MAX_ROUNDS", "4"}}, "", 0},
        {{{"ENCRYPT_METHOD", "BCRYPT"}, {"YESCRYPT_COST_FACTOR", "11"}}, "", 0},
        {{{"ENCRYPT_METHOD", "DES"}, {"BCRYPT_MIN_ROUNDS", "31"}}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        const std::optional<ExcessiveHashCost> excess = excessiveHashCost(c.defs);
        // Tests the first character of the name, so "" stands for a row where no excess is
        // expected.
        ASSERT_EQ(excess.has_value(), *c.setting != 0);
        if (!excess) continue;
        EXPECT_EQ(excess->setting, QString::fromLatin1(c.setting));
        // The value comes back as the text of the setting, so 0x20 stays "0x20" and does not
        // become 32.
        EXPECT_EQ(excess->value, c.defs.at(excess->setting));
        EXPECT_EQ(excess->most, c.most);
    }
}

TEST(PasswordHash, TheMethodNamesAreSoundUnsoundOrUnknown) {
    // Case does not matter, and an empty name counts as sound because it stands for the default
    // method.
    const std::pair<const char*, HashMethodKind> cases[] = {
        {"", HashMethodKind::Sound},         {"YESCRYPT", HashMethodKind::Sound}, {"sha512", HashMethodKind::Sound},
        {"BLOWFISH", HashMethodKind::Sound}, {"DES", HashMethodKind::Unsound},    {"md5", HashMethodKind::Unsound},
        {"NTHASH", HashMethodKind::Unknown},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(hashMethodKind(QString::fromLatin1(name)), kind) << name;
}

TEST(PasswordHash, EachMethodGivesAHashWithItsCostThatCryptGivesBack) {
    const QByteArray password = QStringLiteral("pässwörd with spaces").toUtf8();
    // Each start shows how the cost is written into the hash: yescrypt packs it into the letters
    // after $y$, SHA spells out rounds=6000, and bcrypt uses two digits, so 4 becomes 04.
    const std::pair<HashMethod, const char*> cases[] = {
        {HashMethod{}, "$y$j9T$"},
        {HashMethod{"$y$", 1}, "$y$j75$"},
        {HashMethod{"$6$", 0}, "$6$"},
        {HashMethod{"$6$", 6000}, "$6$rounds=6000$"},
        {HashMethod{"$5$", 1000}, "$5$rounds=1000$"},
        {HashMethod{"$2b$", 4}, "$2b$04$"},
    };
    for (const auto& [method, start] : cases) {
        const Expected<QByteArray> hash = hashPassword(password, method);
        ASSERT_TRUE(hash) << start;
        EXPECT_TRUE(hash->startsWith(start)) << hash->constData();
        EXPECT_EQ(cryptAgain(password, *hash), *hash) << start;
        // Lacks only the last letter, the 22nd byte in UTF-8, so a method that cut long passwords
        // short would fail here.
        EXPECT_NE(cryptAgain("pässwörd with space", *hash), *hash) << start;
        EXPECT_FALSE(hash->contains(':')) << "a shadow field never holds a colon";
    }
}

TEST(PasswordHash, ANameOfTheMethodGivesItsHashAndAnUnsoundOneIsRefused) {
    for (const char* name : {"", "YESCRYPT", "sha256"}) {
        const Expected<QByteArray> hash = hashPassword("secret", QString::fromLatin1(name));
        ASSERT_TRUE(hash) << name;
        EXPECT_EQ(cryptAgain("secret", *hash), *hash) << name;
    }
    // The fault text has to repeat the refused name, whether the method is known but unsound or
    // not known at all.
    for (const char* name : {"DES", "MD5", "BOGUS"}) {
        const Expected<QByteArray> hash = hashPassword("secret", QString::fromLatin1(name));
        ASSERT_FALSE(hash) << name;
        EXPECT_TRUE(hash.faultText().contains(QString::fromLatin1(name))) << hash.faultText().toStdString();
    }
}

TEST(PasswordHash, TwoHashesOfOnePasswordHaveTheirOwnSalt) {
    // Password, method and cost are the same, so only a new salt in each call can make the hashes
    // differ.
    EXPECT_NE(hashPassword("secret", HashMethod{"$6$", 0}), hashPassword("secret", HashMethod{"$6$", 0}));
}

TEST(PasswordHash, APasswordWithAZeroByteIsRefused) {
    // The length is given because the constructor would otherwise stop at the zero byte. crypt_r
    // reads a C string and stops there as well, so this password would get the same hash as plain
    // "ab".
    const Expected<QByteArray> hash = hashPassword(QByteArray("ab\0cd", 5));
    ASSERT_FALSE(hash);
    EXPECT_FALSE(hash.faultText().isEmpty());
}

}  // namespace
}  // namespace halverd::accounts
