/*
 * Checks how the action encrypts a typed password and how it builds the auto-login blob.
 * doPasswordMagic() reads "password" from the parameters, stores the encryption as "passwordCrypt"
 * and, for a text that is not empty, leaves eight bullets in its place. That encryption then
 * stands until passwordFieldsUpdates() drops it, so an edit must be reported before the next call
 * can encrypt it. The blob tests share a key set through the environment, which unkeyed() takes
 * off again to compare the text beneath.
 */
#include "support/AddUserFixture.h"
#include "core/QIMCrypto.h"

#include <QDir>

#include <cstdlib>

using namespace halverd;
using namespace halverd::testing;

namespace {

// Eight bullets (U+2022), whatever the length of the password. The number matters: seven or nine
// are encrypted as an ordinary password.
const QString kPlaceholder(8, QChar(0x2022));
// Eleven bytes as 22 hex digits. kTestKey holds the same bytes for unkeyed(), so the two must be
// changed together.
constexpr char kTestKeyHex[] = "0102030405060708090a0b";

class Password : public AddUserTest {
protected:
    ScopedEnvironment autologinKey{{"HALVERD_AUTOLOGIN_KEY", kTestKeyHex}};
    std::unique_ptr<QIMAddUser> action = makeAddUser();

    Value param(const char16_t* key) { return action->parameters().value(key); }
};

// The blob as it reads before the key is applied.
QByteArray unkeyed(const QByteArray& blob, const uint8_t key[11]) {
    QByteArray plain = blob;
    // XOR with the same key undoes itself. The key starts over after 11 bytes, so byte 11, the
    // last of a 12-byte blob, meets key[0] again.
    for (qsizetype i = 0; i < plain.size(); ++i) plain[i] = char(uint8_t(plain[i]) ^ key[i % 11]);
    return plain;
}
const uint8_t kTestKey[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

}  // namespace

TEST_F(Password, TypedPasswordIsEncryptedAndReplacedByEightBullets) {
    for (const QString& typed : {QStringLiteral("abc"), QString(20, u'p')}) {
        // Replacing all parameters also drops the encryption of the pass before, which would
        // otherwise stand and keep this text from being encrypted.
        action->parameters() = Dictionary{{"password", typed}};
        ChangeLog changes(*action);
        action->doPasswordMagic();
        EXPECT_EQ(param(u"password"), Value(kPlaceholder));
        ASSERT_TRUE(param(u"passwordCrypt").isData());
        EXPECT_EQ(QIMCrypto::decryptData(*param(u"passwordCrypt").data()), typed);
        // One change is announced, that of "password", which the form shows. The new
        // "passwordCrypt" is stored without a notice.
        EXPECT_EQ(changes.events, (QStringList{"will:password", "did:password"}));

        const Dictionary before = action->parameters();
        // Bullets together with a stored encryption mean that the work is done: a second call
        // changes nothing and announces nothing.
        action->doPasswordMagic();
        EXPECT_EQ(action->parameters(), before);
        EXPECT_EQ(changes.events.size(), 2);
    }
}

TEST_F(Password, EmptyPasswordIsEncryptedWithoutPlaceholderOrNotification) {
    // An empty password and a missing one both give an encryption of the empty text, but a missing
    // key is not added.
    for (bool stored : {true, false}) {
        action->parameters() = stored ? Dictionary{{"password", ""}} : Dictionary{};
        ChangeLog changes(*action);
        action->doPasswordMagic();
        EXPECT_EQ(action->parameters().contains(u"password"), stored);
        if (stored) {
            EXPECT_EQ(param(u"password"), Value(""));
        }
        ASSERT_TRUE(param(u"passwordCrypt").isData());
        EXPECT_EQ(QIMCrypto::decryptData(*param(u"passwordCrypt").data()), "");
        EXPECT_TRUE(changes.events.isEmpty());
    }
}

TEST_F(Password, VariableReferencesAreNeverEncrypted) {
    struct Case {
        QString text;
        bool variable;
    } cases[] = {{"$(SECRET)", true},   {"$()", true},       {"$(a b)", true},    {"$(", false}, {"$(SECRET) ", false},
                 {" $(SECRET)", false}, {"$SECRET)", false}, {"(SECRET)", false}, {"", false}};
    // The whole text has to be the reference, from "$(" to a closing ")". A space before or after
    // it makes it an ordinary password, while "$()" still counts.
    for (const auto& c : cases) {
        EXPECT_EQ(action->hasVariableForm(c.text), c.variable) << c.text.toStdString();
        if (!c.variable) continue;
        // An encryption left from an earlier password must go, or it would remain beside the
        // reference. Comparing the whole dictionary below shows that it does.
        action->parameters() = Dictionary{{"password", c.text}, {"passwordCrypt", QByteArray("stale")}};
        ChangeLog changes(*action);
        action->doPasswordMagic();
        EXPECT_EQ(action->parameters(), (Dictionary{{"password", c.text}}));
        EXPECT_TRUE(changes.events.isEmpty());
    }
}

TEST_F(Password, AStoredEncryptionStandsUntilTheFormReportsAnEdit) {
    action->parameters() = Dictionary{{"password", "first"}};
    action->doPasswordMagic();
    const Value firstCrypt = param(u"passwordCrypt");
    action->parameters().set("password", "second");  // typed, but the edit not yet reported
    // The stored encryption decides, not the text: "second" is neither encrypted nor replaced by
    // bullets.
    action->doPasswordMagic();
    EXPECT_EQ(param(u"passwordCrypt"), firstCrypt);
    EXPECT_EQ(param(u"password"), Value("second"));

    ChangeLog changes(*action);
    // Only drops the encryption and leaves the typed text alone; the call to doPasswordMagic()
    // after it makes the new one. No sender is needed.
    action->passwordFieldsUpdates(nullptr);
    EXPECT_FALSE(action->parameters().contains(u"passwordCrypt"));
    EXPECT_EQ(param(u"password"), Value("second"));
    EXPECT_TRUE(changes.events.isEmpty());
    action->doPasswordMagic();
    EXPECT_EQ(QIMCrypto::decryptData(*param(u"passwordCrypt").data()), "second");
    EXPECT_EQ(param(u"password"), Value(kPlaceholder));
}

TEST_F(Password, WithoutAnEncryptionBothParametersStayAsTheyWere) {
    // Makes encryption fail for this scope. The typed value must then stay, with no bullets put
    // over it, since there would be nothing to recover it from.
    ScopedDamagedKeyFile damagedKey;

    for (const Value& password : {Value("secret"), Value(42)}) {
        action->parameters() = Dictionary{{"password", password}};
        action->doPasswordMagic();
        EXPECT_EQ(action->parameters(), (Dictionary{{"password", password}}));
    }
}

TEST_F(Password, ThePlaceholderWithoutItsEncryptionIsNeverEncryptedAsThePassword) {
    action->parameters() = Dictionary{{"password", kPlaceholder}};
    ChangeLog changes(*action);
    action->doPasswordMagic();
    // Encrypting here would make eight bullets the account's password, so the parameters stay
    // without an encryption.
    EXPECT_EQ(action->parameters(), (Dictionary{{"password", kPlaceholder}}));
    EXPECT_TRUE(changes.events.isEmpty());
    // Seven or nine bullets are a password like any other.
    for (int n : {7, 9}) {
        action->parameters() = Dictionary{{"password", QString(n, QChar(0x2022))}};
        action->doPasswordMagic();
        EXPECT_TRUE(param(u"passwordCrypt").isData()) << n;
    }
}

TEST_F(Password, BlotStringsCountUtf16Units) {
    struct Case {
        std::optional<QString> text;
        int bullets;
    } cases[] = {{std::nullopt, 0},
                 {QStringLiteral(""), 0},
                 {QStringLiteral("abc"), 3},
                 {QString::fromUtf16(u"\U0001F600"), 2},
                 {QString::fromUtf16(u"\u00e9"), 1}};
    // The count is in UTF-16 units: the emoji is a surrogate pair and gives two bullets, while
    // U+00E9 gives one although it takes two bytes in UTF-8. No text gives none.
    for (const auto& c : cases)
        EXPECT_EQ(action->createBlotStringFromString(c.text), QString(c.bullets, QChar(0x2022)));
    // Equal to the placeholder only because "password" has eight letters.
    EXPECT_EQ(action->createBlotStringFromString(QStringLiteral("password")), kPlaceholder);
}

TEST_F(Password, BlobHoldsTextTerminatorAndFillerCombinedWithTheKey) {
    const QString sixTwoByte = QString(6, QChar(0x00e9));
    // The length is the UTF-8 text plus one terminator byte, rounded up to a multiple of 12.
    // Eleven bytes and the terminator just fit 12; twelve need 13 and so get 24. Six times U+00E9
    // are 12 bytes, so they get 24 too.
    struct Case {
        QString password;
        int utf8;
        int length;
    } cases[] = {{"", 0, 12},
                 {"abcde", 5, 12},
                 {QString(11, u'k'), 11, 12},
                 {QString(12, u'k'), 12, 24},
                 {sixTwoByte, 12, 24},
                 {QString(23, u'k'), 23, 24},
                 {QString(24, u'k'), 24, 36}};
    for (const auto& c : cases) {
        auto blob = action->createAutologinDataBlobFromString(c.password);
        ASSERT_TRUE(blob);
        ASSERT_EQ(blob->size(), c.length) << c.password.toStdString();
        QByteArray expected = c.password.toUtf8();
        // Checks the table's own byte count, so a wrong entry is not taken for a wrong blob.
        ASSERT_EQ(expected.size(), c.utf8);
        expected += '\0';
        // The filler after the terminator is random; its readers stop at the terminator.
        EXPECT_EQ(unkeyed(*blob, kTestKey).left(expected.size()), expected) << c.password.toStdString();
    }
}

TEST_F(Password, TwoBlobsDifferOnlyInTheFiller) {
    // Even with the C library's generator seeded alike, as every headless run starts it.
    srandom(11);
    auto first = action->createAutologinDataBlobFromString(QStringLiteral("secret"));
    // Seeded again, so both calls start from the same state: filler drawn from random() would come
    // out equal and fail the comparison.
    srandom(11);
    ASSERT_TRUE(first);
    EXPECT_NE(first, action->createAutologinDataBlobFromString(QStringLiteral("secret")));
    auto a = action->createAutologinDataBlobFromString(QStringLiteral("secret"));
    auto b = action->createAutologinDataBlobFromString(QStringLiteral("secret"));
    ASSERT_TRUE(a && b);
    // "secret" and its terminator take 7 bytes, which must agree; the 5 after them are filler.
    EXPECT_EQ(a->left(7), b->left(7));
    EXPECT_NE(a->mid(7), b->mid(7));
    // Eleven letters and the terminator fill all 12 bytes. With no filler left, the blobs are
    // identical.
    EXPECT_EQ(action->createAutologinDataBlobFromString(QString(11, u'k')),
              action->createAutologinDataBlobFromString(QString(11, u'k')));
}

TEST_F(Password, BlobWithoutTextOrUtf8FormIsNone) {
    EXPECT_FALSE(action->createAutologinDataBlobFromString(std::nullopt));
    // Half a surrogate pair has no UTF-8 form. A plain conversion would put a substitute character
    // there, and the blob would hold another password.
    EXPECT_FALSE(action->createAutologinDataBlobFromString(QString(QChar(0xDC00))));
}

TEST_F(Password, AMalformedKeySettingMakesNoBlobRatherThanUseTheDefaultKey) {
    // Eleven letters leave no room for random filler, so two blobs are equal exactly when their
    // keys are. The setting replaces the fixture's key until the call returns.
    auto blobWith = [&](const std::optional<std::string>& setting) {
        ScopedEnvironment key{{"HALVERD_AUTOLOGIN_KEY", setting}};
        return action->createAutologinDataBlobFromString(QString(11, u'k'));
    };
    // An unset variable is the one case that leads to the default key.
    const auto byDefault = blobWith(std::nullopt);
    ASSERT_TRUE(byDefault);
    EXPECT_NE(byDefault, blobWith(kTestKeyHex));
    EXPECT_EQ(blobWith("0102030405060708090A0B"), blobWith("0102030405060708090a0b")) << "either case of digits";
    // The setting must be 22 hex digits and nothing else: one digit less, a byte more, a line end,
    // a leading space or "0x" each give no blob.
    for (const char* malformed :
         {"", "xyz", "0102030405060708090a0", "0102030405060708090a0g", "0102030405060708090a0b0c",
          "0102030405060708090a0b\n", " 0102030405060708090a0b", "0x02030405060708090a0b"})
        EXPECT_EQ(blobWith(malformed), std::nullopt) << malformed;
}
