/*
 * Checks that QIMCrypto seals strings and opens them again, with a key passed in or one read from
 * the file named by HALVERD_KEY_FILE. Encryption makes that file when it is missing; decryption
 * never does, and a damaged file is an error, not a reason for a new key. Failure shows as an
 * empty optional. The fixture points the variable into a temporary folder, so each test starts
 * without a key.
 */
#include "support/platform/QIMCrypto.h"
#include "support/ScopedEnvironment.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace halverd;
using namespace halverd::testing;

namespace {

// Permission bits without the file type. A path that cannot be read gives 0, which matches neither
// mode expected below.
unsigned modeOf(const QString& path) {
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? unsigned(status.st_mode & 07777) : 0u;
}

// The members depend on their order: keyPath needs dir, and environment needs keyPath. They are
// destroyed in reverse, so the variable's scope ends before the folder goes.
class Crypto : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString keyPath = dir.filePath("config/halverd/crypto.key");
    ScopedEnvironment environment{{"HALVERD_KEY_FILE", keyPath.toStdString()}};
};

}  // namespace

TEST_F(Crypto, RoundTripsTextsWithAFreshNonceEachTime) {
    const QString texts[] = {"", "secret", QString::fromUtf16(u"p\u00e4ss \U0001F600 %s"), QString(1000, u'x')};
    for (const QString& text : texts) {
        auto a = QIMCrypto::encryptString(text);
        auto b = QIMCrypto::encryptString(text);
        ASSERT_TRUE(a && b);
        // The sealed form adds 41 bytes to the UTF-8 text: the version, the 24-byte nonce and 16
        // more. "secret" takes 47; the third text has 10 UTF-16 units but 13 UTF-8 bytes, so 54.
        EXPECT_EQ(a->size(), 1 + 24 + 16 + text.toUtf8().size());
        EXPECT_EQ(a->at(0), QIMCrypto::kFormatVersion);
        EXPECT_NE(*a, *b);
        // Empty text is excluded because every byte array contains the empty one.
        EXPECT_FALSE(!text.isEmpty() && a->contains(text.toUtf8()));
        EXPECT_EQ(QIMCrypto::decryptData(*a), text);
        EXPECT_EQ(QIMCrypto::decryptData(*b), text);
    }
}

TEST_F(Crypto, FirstEncryptionMakesAPrivateKeyFile) {
    EXPECT_FALSE(QFileInfo::exists(keyPath));
    // 41 bytes is the length of a sealed empty string, so this input is not too short.
    EXPECT_FALSE(QIMCrypto::decryptData(QByteArray(41, '\1')));
    EXPECT_FALSE(QFileInfo::exists(keyPath)) << "decryption must never make a key";
    ASSERT_TRUE(QIMCrypto::encryptString(QStringLiteral("x")));
    QFileInfo key(keyPath);
    ASSERT_TRUE(key.exists());
    EXPECT_EQ(modeOf(keyPath), 0600u);
    EXPECT_EQ(modeOf(key.absolutePath()), 0700u);
    QFile file(keyPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // 32 key bytes as 64 hex digits, and a line feed.
    EXPECT_EQ(file.readAll().size(), 65);
}

TEST_F(Crypto, AlteredTruncatedOrForeignDataGivesNone) {
    const QByteArray sealed = *QIMCrypto::encryptString(QStringLiteral("secret"));
    // Every byte counts, the version and the nonce included. The shorter copies run from empty to
    // one byte short.
    for (qsizetype i = 0; i < sealed.size(); ++i) {
        QByteArray altered = sealed;
        altered[i] = char(altered[i] ^ 0x01);
        EXPECT_FALSE(QIMCrypto::decryptData(altered)) << "byte " << i;
        EXPECT_FALSE(QIMCrypto::decryptData(sealed.left(i))) << "length " << i;
    }
    EXPECT_FALSE(QIMCrypto::decryptData(sealed + 'x'));
    EXPECT_FALSE(QIMCrypto::decryptData(std::nullopt));

    // Another key file: missing first (none, and still missing), then a key of its own.
    const QString other = dir.filePath("other.key");
    ScopedEnvironment otherKey{{"HALVERD_KEY_FILE", other.toStdString()}};
    EXPECT_FALSE(QIMCrypto::decryptData(sealed));
    EXPECT_FALSE(QFileInfo::exists(other));
    // This makes a key in the second file, so the next refusal comes from a wrong key and no
    // longer from a missing one.
    ASSERT_TRUE(QIMCrypto::encryptString(QStringLiteral("y")));
    EXPECT_FALSE(QIMCrypto::decryptData(sealed));
}

TEST_F(Crypto, ADamagedKeyFileIsNeverReplaced) {
    QDir().mkpath(QFileInfo(keyPath).absolutePath());
    // No hex, two characters too many, two digits too few, and a file that exists but is empty.
    const QByteArray damaged[] = {"not hex at all\n", QByteArray(64, 'a') + "zz\n", QByteArray(62, 'a') + "\n", ""};
    for (const QByteArray& contents : damaged) {
        QFile file(keyPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
        file.close();
        Error error;
        EXPECT_FALSE(QIMCrypto::encryptString(QStringLiteral("secret"), std::nullopt, std::nullopt, &error));
        EXPECT_FALSE(error.localizedDescription().contains("secret"));
        EXPECT_FALSE(error.localizedDescription().isEmpty());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // A new key written here would leave everything sealed with the old one unreadable.
        EXPECT_EQ(file.readAll(), contents);
    }
}

TEST_F(Crypto, AKeyFileChangedOnDiskIsReadAgain) {
    const QByteArray sealed = *QIMCrypto::encryptString(QStringLiteral("secret"));
    QFile file(keyPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(64, 'b') + "\n");
    file.close();
    // A key remembered from the first call would still open this.
    EXPECT_FALSE(QIMCrypto::decryptData(sealed));
    EXPECT_EQ(QIMCrypto::decryptData(*QIMCrypto::encryptString(QStringLiteral("new"))), "new");
}

TEST_F(Crypto, GivenKeyAndVector) {
    const QByteArray key(32, '\x5a'), nonce(24, '\x07');
    auto sealed = QIMCrypto::encryptString(QStringLiteral("secret"), key, nonce);
    ASSERT_TRUE(sealed);
    // The nonce is stored in the clear behind the version byte, so decryption can do without it;
    // one that is passed in must match.
    EXPECT_EQ(sealed->mid(1, 24), nonce);
    EXPECT_EQ(QIMCrypto::decryptData(*sealed, key), "secret");
    EXPECT_EQ(QIMCrypto::decryptData(*sealed, key, nonce), "secret");
    EXPECT_FALSE(QIMCrypto::decryptData(*sealed, key, QByteArray(24, '\x08')));
    EXPECT_FALSE(QIMCrypto::decryptData(*sealed)) << "the key file's key is another one";
    EXPECT_FALSE(QFileInfo::exists(keyPath));

    Error error;
    EXPECT_FALSE(QIMCrypto::encryptString(QStringLiteral("secret"), QByteArray(31, 'k'), std::nullopt, &error));
    EXPECT_NE(error.code, 0);
    EXPECT_FALSE(QIMCrypto::encryptString(QStringLiteral("secret"), key, QByteArray(8, 'v'), &error));
    EXPECT_FALSE(QIMCrypto::encryptString(std::nullopt, key));
    // toUtf8 would put a replacement character in its place, and decryption would then return a
    // different text.
    EXPECT_FALSE(QIMCrypto::encryptString(QString(QChar(0xD800)), key)) << "a lone surrogate has no UTF-8 form";
}
