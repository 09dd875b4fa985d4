#pragma once
// Password hashes as the shadow file holds them, made with libxcrypt.

#include "core/Expected.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace halverd::accounts {

// The hash of the password in the method that login.defs' ENCRYPT_METHOD names (YESCRYPT,
// SHA512, SHA256, MD5 or DES, any letter case); an empty or unknown name takes libxcrypt's
// default method (yescrypt). `cost` is the method's cost setting (YESCRYPT_COST_FACTOR or the
// SHA rounds), 0 for the method's default. A fault with the reason when no hash can be made.
Expected<QByteArray> hashPassword(const QByteArray& password, const QString& method, unsigned long cost = 0);

// The hash prefix of a method name ("$y$" for YESCRYPT); none for an empty or unknown name.
std::optional<QByteArray> hashPrefixForMethod(const QString& method);

}  // namespace halverd::accounts
