#include "core/PasswordHash.h"

#include "core/QIMCrypto.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace halverd::accounts {

std::optional<QByteArray> hashPrefixForMethod(const QString& method) {
    const QString name = method.trimmed().toUpper();
    if (name == u"YESCRYPT") return QByteArray("$y$");
    if (name == u"SHA512") return QByteArray("$6$");
    if (name == u"SHA256") return QByteArray("$5$");
    if (name == u"MD5") return QByteArray("$1$");
    if (name == u"DES") return QByteArray("");
    return std::nullopt;
}

Expected<QByteArray> hashPassword(const QByteArray& password, const QString& method, unsigned long cost) {
    auto fail = [](const char* why) { return Fault{QString::fromUtf8(why)}; };
    if (password.contains('\0')) return fail("the password holds a zero byte");
    const std::optional<QByteArray> prefix = hashPrefixForMethod(method);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null prefix is libxcrypt's default method; the salt comes from the system's random source.
    const char* made = crypt_gensalt_rn(prefix ? prefix->constData() : nullptr, cost, nullptr, 0, setting,
                                        int(sizeof setting));
    if (!made || made[0] == '*') return fail("the hash method is not available");
    // crypt_rn's work area holds the password on the way: wiped before it is freed.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    // A QByteArray's bytes are always followed by a zero byte.
    const char* hash = crypt_rn(password.constData(), setting, data.get(), int(sizeof(crypt_data)));
    QByteArray result = hash && hash[0] != '*' ? QByteArray(hash) : QByteArray();
    wipeBytes(data.get(), sizeof(crypt_data));
    if (result.isEmpty()) return fail("the password could not be hashed");
    return result;
}

}  // namespace halverd::accounts
