#pragma once
// The product's crypto service: authenticated encryption of short texts (passwords) with a key
// that the service keeps in a file of its own.
//
// Encryption is XSalsa20-Poly1305 (libsodium's secretbox) with a random nonce for every
// encryption, so two encryptions of one text differ. The bytes it gives are
//     [0x01 format version][24-byte nonce][16-byte tag + ciphertext]
// and decryption gives none for anything else: another version, a truncated or altered byte
// string, or one made with another key.
//
// The key (32 bytes, kept as 64 hexadecimal digits and a line feed) is read from the file that
// the setting HALVERD_KEY_FILE names, by default $XDG_CONFIG_HOME/halverd/crypto.key
// (~/.config/halverd/crypto.key). The first encryption that finds no key file makes one, with
// mode 0600 in a folder of mode 0700, whole at once and only where none is yet: of processes that
// make one at the same moment, one makes it and the others use it. Decryption never makes a key:
// without the file it gives none. A key file that is not a regular file, does not hold exactly
// 64 hexadecimal digits (and a line feed), can be read or written by others than its owner,
// belongs to another user than the one running, or lies in a folder that another user owns or
// that its group or others can write is refused and never replaced; both operations then give none, and the error names
// the file and the cause. Key material is wiped from memory once it is no longer needed.

#include "core/Error.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace halverd {

class QIMCrypto {
public:
    // The encryption of the text's UTF-8 form, or none when there is no text, no usable key or
    // the text has no UTF-8 form. `key`, when given, is the 32-byte key to use instead of the
    // key file's; `vector`, when given, the 24-byte nonce to use instead of a random one.
    // `error`, when given, receives the reason of a failure (never any part of the text).
    static std::optional<QByteArray> encryptString(const std::optional<QString>& string,
                                                   const std::optional<QByteArray>& key = std::nullopt,
                                                   const std::optional<QByteArray>& vector = std::nullopt,
                                                   Error* error = nullptr);
    // The text that was encrypted, or none. A given `vector` must be the nonce the data holds.
    static std::optional<QString> decryptData(const std::optional<QByteArray>& data,
                                              const std::optional<QByteArray>& key = std::nullopt,
                                              const std::optional<QByteArray>& vector = std::nullopt,
                                              Error* error = nullptr);

    // The key file the setting names.
    static QString keyFilePath();

    static constexpr char kFormatVersion = 0x01;
    static constexpr int kKeyBytes = 32;
    static constexpr int kNonceBytes = 24;
    static constexpr int kTagBytes = 16;
};

// Fills the bytes from the system's source of randomness (libsodium's), as unpredictable as a
// key's bytes. Small draws are taken from a pool that large reads of the source fill, so that a
// run drawing for every record makes no system call for each: bytes given once are wiped from
// the pool and never given again, a forked child never repeats its parent's draws, and threads
// may draw at once.
void randomBytes(void* bytes, size_t size);

// Overwrites the bytes with zeros in a way the compiler does not leave out.
void wipeBytes(QByteArray& bytes);
void wipeBytes(void* bytes, size_t size);

}  // namespace halverd
