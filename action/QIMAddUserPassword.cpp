// Password protection: a typed password is encrypted by the crypto service and replaced by a
// placeholder of eight bullets; a variable reference is never encrypted. The automatic-login
// blob carries the password combined with the automatic-login key.
#include "action/QIMAddUser.h"

#include "support/platform/QIMCrypto.h"

#include <QByteArray>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace halverd {

namespace {

constexpr char16_t kPasswordKey[] = u"password";
constexpr char16_t kPasswordCryptKey[] = u"passwordCrypt";
constexpr char16_t kBullet = u'\u2022';

// The automatic-login key: the setting HALVERD_AUTOLOGIN_KEY (22 hexadecimal digits), or this
// default. Whatever reads "autologinDataBlob" later must use the same key.
constexpr char kDefaultAutologinKeyHex[] = "4f1c9a37e2b8d05c6a13f7";
constexpr int kAutologinKeyBytes = 11;
using AutologinKey = std::array<uint8_t, kAutologinKeyBytes>;

std::optional<AutologinKey> parseAutologinKey(const QByteArray& hex) {
    if (hex.size() != 2 * kAutologinKeyBytes) return std::nullopt;
    AutologinKey key{};
    for (int i = 0; i < kAutologinKeyBytes; ++i) {
        bool ok = false;
        key[size_t(i)] = uint8_t(hex.mid(2 * i, 2).toUInt(&ok, 16));
        if (!ok || !std::isxdigit(uint8_t(hex[2 * i])) || !std::isxdigit(uint8_t(hex[2 * i + 1]))) return std::nullopt;
    }
    return key;
}

// The key the setting names, parsed once for each value it takes. A malformed setting falls
// back to the default, with one warning on standard error (the value itself is not shown).
AutologinKey autologinKey() {
    static std::mutex mutex;
    static QByteArray cachedSetting;
    static AutologinKey cachedKey = *parseAutologinKey(kDefaultAutologinKeyHex);
    static bool cached = false;
    const QByteArray setting = qgetenv("HALVERD_AUTOLOGIN_KEY");
    std::lock_guard lock(mutex);
    if (cached && setting == cachedSetting) return cachedKey;
    std::optional<AutologinKey> key;
    if (!setting.isEmpty()) {
        key = parseAutologinKey(setting);
        if (!key)
            std::fputs("halverd: HALVERD_AUTOLOGIN_KEY must be 22 hexadecimal digits; using the default key\n", stderr);
    }
    cachedKey = key ? *key : *parseAutologinKey(kDefaultAutologinKeyHex);
    cachedSetting = setting;
    cached = true;
    return cachedKey;
}

}  // namespace

void QIMAddUser::doPasswordMagic() {
    const Value stored = stringForParameter(QString::fromUtf16(kPasswordKey));
    // A password that is not text cannot be encrypted; it stays as it is (and a run fails).
    const QString* p = stored.string();
    if (!p) return;
    if (hasVariableForm(*p)) {
        passwordFieldsUpdates(this);
        return;
    }
    if (parameters().contains(kPasswordCryptKey)) return;
    // The placeholder stands for an encryption that has gone missing (parameters copied or
    // edited by hand); encrypting it would make the eight bullets the account's password.
    if (*p == QString(8, QChar(kBullet))) return;
    std::optional<QByteArray> crypt = QIMCrypto::encryptString(*p, std::nullopt, std::nullopt, nullptr);
    if (!crypt) return;
    parameters().set(QString::fromUtf16(kPasswordCryptKey), *crypt);
    if (p->isEmpty()) return;
    const QString key = QString::fromUtf16(kPasswordKey);
    willChangeValueForKey(key);
    parameters().set(key, createBlotStringFromString(key));
    didChangeValueForKey(key);
}

bool QIMAddUser::hasVariableForm(const QString& text) {
    return text.startsWith(u"$(") && text.endsWith(u')');
}

void QIMAddUser::passwordFieldsUpdates(void* /*sender*/) { parameters().remove(kPasswordCryptKey); }

QString QIMAddUser::createBlotStringFromString(const std::optional<QString>& text) {
    const qsizetype n = text ? text->size() : 0;
    return n == 0 ? QStringLiteral("") : QString(n, QChar(kBullet));
}

std::optional<QByteArray> QIMAddUser::createAutologinDataBlobFromString(const std::optional<QString>& password) {
    if (!password || !password->isValidUtf16()) return std::nullopt;
    QByteArray utf8 = password->toUtf8();
    // The text ends at its terminating zero byte, as readers of the blob see it.
    const qsizetype n = qsizetype(std::strlen(utf8.constData()));
    const qsizetype length = 12 * (n / 12 + 1);
    QByteArray blob(length, Qt::Uninitialized);
    std::memcpy(blob.data(), utf8.constData(), size_t(n));
    wipeBytes(utf8);
    blob[n] = '\0';
    for (qsizetype i = n + 1; i < length; ++i) blob[i] = char(random() & 0xff);
    const AutologinKey key = autologinKey();
    for (qsizetype i = 0; i < length; ++i) blob[i] = char(uint8_t(blob[i]) ^ key[size_t(i % kAutologinKeyBytes)]);
    return blob;
}

}  // namespace halverd
