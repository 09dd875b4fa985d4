#pragma once
// Password hashes as the shadow file holds them, made with libxcrypt in the method and cost that
// an image's login.defs names, as the shadow tools read those settings.

#include "core/Expected.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>

namespace halverd::accounts {

// A method of libxcrypt with its cost: `prefix` as crypt_gensalt takes it ("$y$", "$6$", "$5$",
// "$2b$"), `cost` its count (yescrypt's cost factor, the SHA rounds, bcrypt's log2 rounds), 0 for
// libxcrypt's default. The default is yescrypt at its default cost.
struct HashMethod {
    QByteArray prefix = "$y$";
    unsigned long cost = 0;
    bool operator==(const HashMethod&) const = default;
};

// What a name of login.defs' ENCRYPT_METHOD is to this system.
enum class HashMethodKind {
    Sound,    // YESCRYPT, SHA512, SHA256, BCRYPT, BLOWFISH (any letter case), or none named
    Unsound,  // DES, MD5: a weak hash (DES counts only the first 8 characters of a password)
    Unknown,  // a word that names no method
};
HashMethodKind hashMethodKind(const QString& encryptMethod);

// The method that login.defs' settings (KEY → VALUE) name, with its cost as the shadow tools
// take it: YESCRYPT_COST_FACTOR (1 to 11, default 5); SHA_CRYPT_MIN_ROUNDS/MAX_ROUNDS (one of
// them stands for both, a minimum above the maximum raises the maximum, a number chosen at
// random between them, held to 1000..999999999; none: libxcrypt's default); BCRYPT_MIN_ROUNDS/
// MAX_ROUNDS alike, held to 4..31, default 13. A value that is no number counts as unset. No
// ENCRYPT_METHOD is yescrypt. None when the method is unsound or unknown (hashMethodKind).
std::optional<HashMethod> hashMethodForSettings(const std::map<QString, QString>& loginDefs);

// The hash of the password in the method, with a salt from libxcrypt's own random source. A
// fault with the reason when no hash can be made (a zero byte in the password, a method that
// libxcrypt lacks).
Expected<QByteArray> hashPassword(const QByteArray& password, const HashMethod& method = {});

// The hash in the method that the ENCRYPT_METHOD name gives (its default cost, or `cost`); an
// empty name is yescrypt. A fault for an unsound or unknown name.
Expected<QByteArray> hashPassword(const QByteArray& password, const QString& method, unsigned long cost = 0);

}  // namespace halverd::accounts
