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

// The most each cost setting may ask for, so that one hash takes a few seconds at most on
// current hardware (and hashes are made side by side, one for each processor): SHA rounds
// 10,000,000 (about 4 s), bcrypt 16 (about 4 s; each step doubles it), yescrypt 10 (about 1 s and
// 512 MiB of memory for each hash; 11 takes 1 GiB).
inline constexpr long kMostShaCryptRounds = 10'000'000;
inline constexpr long kMostBcryptRounds = 16;
inline constexpr long kMostYescryptCostFactor = 10;

// A cost setting of login.defs above its most: the setting's name, its value and the most.
struct ExcessiveHashCost {
    QString setting;
    QString value;
    long most = 0;
};
// The first cost setting of the method that login.defs names (ENCRYPT_METHOD) that asks for more
// than its most; none when every one is within it, or the method is unsound or unknown. A cost
// is never lowered silently: such settings are refused.
std::optional<ExcessiveHashCost> excessiveHashCost(const std::map<QString, QString>& loginDefs);

// The hash of the password in the method, with a salt from libxcrypt's own random source. A
// fault with the reason when no hash can be made (a zero byte in the password, a method that
// libxcrypt lacks).
Expected<QByteArray> hashPassword(const QByteArray& password, const HashMethod& method = {});

// The hash in the method that the ENCRYPT_METHOD name gives (its default cost, or `cost`); an
// empty name is yescrypt. A fault for an unsound or unknown name.
Expected<QByteArray> hashPassword(const QByteArray& password, const QString& method, unsigned long cost = 0);

}  // namespace halverd::accounts
