// Password protection: a typed password is encrypted by the crypto service and replaced by a
// placeholder of eight bullets; a variable reference is never encrypted. The automatic-login
// blob carries the password combined with the automatic-login key.
#include "actions/AddUser/run/QIMAddUser.h"

#include "core/AutologinKey.h"
#include "core/QIMCrypto.h"
#include "core/PasswordParameter.h"

#include <QByteArray>

#include <cstring>

namespace halverd {

void QIMAddUser::doPasswordMagic() {
    const Value stored = stringForParameter(QString::fromUtf16(kPasswordKey));
    // A password that is not text cannot be encrypted; it stays as it is (and a run fails).
    const std::optional<QString> p = stored.string();
    if (!p) return;
    if (hasVariableForm(*p)) {
        passwordFieldsUpdates(this);
        return;
    }
    if (parameters().contains(kPasswordCryptKey)) return;
    // The placeholder stands for an encryption that has gone missing (parameters copied or
    // edited by hand); encrypting it would make the eight bullets the account's password.
    if (isPasswordPlaceholder(*p)) return;
    std::optional<QByteArray> crypt = QIMCrypto::encryptString(*p, std::nullopt, std::nullopt, nullptr);
    if (!crypt) return;
    parameters().set(QString::fromUtf16(kPasswordCryptKey), *crypt);
    if (p->isEmpty()) return;
    const QString key = QString::fromUtf16(kPasswordKey);
    willChangeValueForKey(key);
    parameters().set(key, createBlotStringFromString(key));
    didChangeValueForKey(key);
}

bool QIMAddUser::hasVariableForm(const QString& text) { return hasVariableReferenceForm(text); }

void QIMAddUser::passwordFieldsUpdates(void* /*sender*/) { parameters().remove(kPasswordCryptKey); }

QString QIMAddUser::createBlotStringFromString(const std::optional<QString>& text) {
    const qsizetype n = text ? text->size() : 0;
    return n == 0 ? QStringLiteral("") : QString(n, QChar(kPasswordBullet));
}

std::optional<QByteArray> QIMAddUser::createAutologinDataBlobFromString(const std::optional<QString>& password) {
    if (!password || !password->isValidUtf16()) return std::nullopt;
    // A malformed key setting makes no blob: one made with the default key instead would give
    // the password to anyone who knows the default.
    const Expected<AutologinKey> key = autologinKeyFromSetting();
    if (!key) return std::nullopt;
    return AutologinBlobMaker(*password, *key).make();
}

QIMAddUser::AutologinBlobMaker::AutologinBlobMaker(const QString& password, const AutologinKey& key) : key_(key) {
    QByteArray utf8 = password.toUtf8();
    // The text ends at its terminating zero byte, as readers of the blob see it.
    const qsizetype n = qsizetype(std::strlen(utf8.constData()));
    length_ = 12 * (n / 12 + 1);
    keyedText_ = QByteArray(n + 1, Qt::Uninitialized);
    std::memcpy(keyedText_.data(), utf8.constData(), size_t(n));
    wipeBytes(utf8);
    keyedText_[n] = '\0';
    for (qsizetype i = 0; i <= n; ++i)
        keyedText_[i] = char(uint8_t(keyedText_[i]) ^ key_[size_t(i % kAutologinKeyBytes)]);
}

QIMAddUser::AutologinBlobMaker::~AutologinBlobMaker() {
    wipeBytes(keyedText_);
    wipeBytes(key_.data(), key_.size());
}

QByteArray QIMAddUser::AutologinBlobMaker::make() const {
    const qsizetype text = keyedText_.size();
    QByteArray blob(length_, Qt::Uninitialized);
    char* bytes = blob.data();
    std::memcpy(bytes, keyedText_.constData(), size_t(text));
    // Unpredictable filler, so that equal passwords give different blobs.
    if (length_ > text) randomBytes(bytes + text, size_t(length_ - text));
    for (qsizetype i = text; i < length_; ++i)
        bytes[i] = char(uint8_t(bytes[i]) ^ key_[size_t(i % kAutologinKeyBytes)]);
    return blob;
}

}  // namespace halverd
