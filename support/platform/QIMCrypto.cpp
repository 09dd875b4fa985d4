/*
 * Seals text into one byte array with libsodium's secretbox and opens it again. The array carries
 * all that opening needs besides the key: a format byte, the nonce, then the tag and ciphertext.
 * Both directions check their input first and only then resolve the key, either the caller's bytes
 * or the key file's, which is cached for the process behind one mutex. Encrypting may create a
 * missing key file; decrypting never does. Failures return no value and fill the caller's Error.
 */
#include "support/platform/QIMCrypto.h"

#include "support/platform/FileManager.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>

#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <mutex>

namespace halverd {

namespace {

constexpr char kErrorDomain[] = "com.zelmor.halverd.crypto";
// BadKey covers both a given key of the wrong length and a damaged key file; NotEncrypted covers
// both a wrong header and decrypted bytes that are not UTF-8.
enum ErrorCode : int64_t { NoText = 1, NoKey = 2, BadKey = 3, BadVector = 4, NotEncrypted = 5, NotAuthentic = 6, NoLibrary = 7 };

bool sodiumReady() {
    // The static runs sodium_init once, even with several threads arriving together. A negative
    // result is remembered too, so a failed start is not retried.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

void setError(Error* error, int64_t code, const QString& text) {
    if (!error) return;
    *error = Error{QString::fromLatin1(kErrorDomain), code, {}};
    error->userInfo.set(QString::fromUtf16(kLocalizedDescriptionKey), text);
}

// A key held in memory. Wiped when it goes away.
struct Key {
    std::array<unsigned char, QIMCrypto::kKeyBytes> bytes{};
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The key file's key, read once and read again only when the file changes.
struct KeyCache {
    // Taken by resolveKey, not by loadKey; it is not recursive, so loadKey must not lock it again.
    std::mutex mutex;
    QString path;
    struct stat status {};
    bool valid = false;
    Key key;
};
KeyCache& keyCache() {
    static KeyCache cache;
    return cache;
}

// Device and inode catch a file replaced by a rename; size and the nanosecond change time catch
// one rewritten in place.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

enum class KeyState { Loaded, Missing, Damaged };

// Loads the key file into `out` (under the cache's lock).
KeyState loadKey(const QString& path, Key& out) {
    KeyCache& cache = keyCache();
    const QByteArray native = QFile::encodeName(path);
    struct stat status {};
    // Only ENOENT counts as missing, since a missing file may be created. A file that exists but
    // cannot be reached, say for lack of permission, must not be replaced by a new key.
    if (::stat(native.constData(), &status) != 0) return errno == ENOENT ? KeyState::Missing : KeyState::Damaged;
    // The path is compared as well because the environment can name another key file between two
    // calls.
    if (cache.valid && cache.path == path && sameFile(cache.status, status)) {
        out.bytes = cache.key.bytes;
        return KeyState::Loaded;
    }
    auto contents = FileManager::contentsAtPath(path);
    if (!contents) return KeyState::Damaged;
    size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, decoding stops at the first character that is not a hex digit and
    // still succeeds. A short key therefore shows only in `length`, and trailing text only in what
    // follows `end`.
    int rc = sodium_hex2bin(out.bytes.data(), out.bytes.size(), contents->constData(), size_t(contents->size()),
                            nullptr, &length, &end);
    bool rest = false;  // only white space may follow the digits
    for (const char* p = end; p && p < contents->constData() + contents->size(); ++p)
        if (*p != '\n' && *p != '\r' && *p != ' ' && *p != '\t') rest = true;
    wipeBytes(*contents);
    if (rc != 0 || length != out.bytes.size() || rest) {
        sodium_memzero(out.bytes.data(), out.bytes.size());
        return KeyState::Damaged;
    }
    cache.path = path;
    // This status was taken before the contents were read. If the file changed in between, the
    // next call sees a different status and reads it again.
    cache.status = status;
    cache.key.bytes = out.bytes;
    cache.valid = true;
    return KeyState::Loaded;
}

// Makes a new key file: folder 0700, file 0600, written atomically.
bool createKeyFile(const QString& path, QString* reason) {
    QFileInfo info(path);
    QDir folder = info.absoluteDir();
    if (!folder.exists()) {
        if (!QDir().mkpath(folder.absolutePath())) {
            *reason = QStringLiteral("cannot make the folder %1").arg(folder.absolutePath());
            return false;
        }
        QFile::setPermissions(folder.absolutePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    Key key;
    crypto_secretbox_keygen(key.bytes.data());
    // The extra byte is needed by sodium_bin2hex for its terminating zero; the line end then takes
    // that place, which loadKey accepts as white space.
    QByteArray hex(2 * QIMCrypto::kKeyBytes + 1, '\0');
    sodium_bin2hex(hex.data(), size_t(hex.size()), key.bytes.data(), key.bytes.size());
    hex[2 * QIMCrypto::kKeyBytes] = '\n';
    bool written = FileManager::writeFileAtomically(path, hex, reason, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    wipeBytes(hex);
    return written;
}

// The key to use: the given one, or the key file's (made first when `create` and missing).
bool resolveKey(const std::optional<QByteArray>& given, bool create, Key& out, Error* error) {
    // A given key bypasses the file, the cache and the lock. Its length must be checked before the
    // fixed-size copy below.
    if (given) {
        if (given->size() != QIMCrypto::kKeyBytes) {
            setError(error, BadKey, QStringLiteral("the key must be %1 bytes long").arg(QIMCrypto::kKeyBytes));
            return false;
        }
        std::memcpy(out.bytes.data(), given->constData(), out.bytes.size());
        return true;
    }
    const QString path = QIMCrypto::keyFilePath();
    // Held across looking, creating and reading back, so that two threads finding no file do not
    // each make a key.
    std::lock_guard lock(keyCache().mutex);
    KeyState state = loadKey(path, out);
    if (state == KeyState::Missing && create) {
        QString reason;
        if (!createKeyFile(path, &reason)) {
            setError(error, NoKey, QStringLiteral("cannot make the key file %1: %2").arg(path, reason));
            return false;
        }
        // Read back what is on disk, so that a key written at the same moment by another
        // process is the one used.
        state = loadKey(path, out);
    }
    switch (state) {
    case KeyState::Loaded: return true;
    case KeyState::Missing: setError(error, NoKey, QStringLiteral("there is no key file %1").arg(path)); return false;
    case KeyState::Damaged: setError(error, BadKey, QStringLiteral("the key file %1 holds no valid key").arg(path)); return false;
    }
    return false;
}

}  // namespace

void wipeBytes(void* bytes, size_t size) {
    if (bytes && size) sodium_memzero(bytes, size);
}

// Calling data() on a shared array detaches it first, so the wipe reaches the original bytes only
// when this array is their sole owner.
void wipeBytes(QByteArray& bytes) {
    if (!bytes.isEmpty()) wipeBytes(bytes.data(), size_t(bytes.size()));
}

QString QIMCrypto::keyFilePath() {
    QString setting = qEnvironmentVariable("HALVERD_KEY_FILE");
    if (!setting.isEmpty()) return setting;
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored as if unset: "conf" gives the .config folder in the
    // home folder. HALVERD_KEY_FILE, in contrast, is taken as it stands.
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/halverd/crypto.key");
}

std::optional<QByteArray> QIMCrypto::encryptString(const std::optional<QString>& string,
                                                   const std::optional<QByteArray>& key,
                                                   const std::optional<QByteArray>& vector, Error* error) {
    if (!sodiumReady()) {
        setError(error, NoLibrary, QStringLiteral("the crypto library cannot start"));
        return std::nullopt;
    }
    if (!string || !string->isValidUtf16()) {
        setError(error, NoText, QStringLiteral("there is no text to encrypt"));
        return std::nullopt;
    }
    // Checked before resolveKey, so a call with a bad vector does not leave a new key file behind.
    if (vector && vector->size() != kNonceBytes) {
        setError(error, BadVector, QStringLiteral("the vector must be %1 bytes long").arg(kNonceBytes));
        return std::nullopt;
    }
    Key k;
    if (!resolveKey(key, true, k, error)) return std::nullopt;

    QByteArray plain = string->toUtf8();
    QByteArray out(1 + kNonceBytes + kTagBytes + plain.size(), Qt::Uninitialized);
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = kFormatVersion;
    // A given vector must not be used twice with the same key for different texts, because
    // secretbox depends on a fresh nonce. Without one, a random nonce is drawn.
    if (vector) std::memcpy(bytes + 1, vector->constData(), kNonceBytes);
    else randombytes_buf(bytes + 1, kNonceBytes);
    crypto_secretbox_easy(bytes + 1 + kNonceBytes, reinterpret_cast<const unsigned char*>(plain.constData()),
                          size_t(plain.size()), bytes + 1, k.bytes.data());
    wipeBytes(plain);
    return out;
}

std::optional<QString> QIMCrypto::decryptData(const std::optional<QByteArray>& data, const std::optional<QByteArray>& key,
                                              const std::optional<QByteArray>& vector, Error* error) {
    if (!sodiumReady()) {
        setError(error, NoLibrary, QStringLiteral("the crypto library cannot start"));
        return std::nullopt;
    }
    // The minimum length is that of an encrypted empty text. It keeps the reads at fixed offsets
    // inside the data and the plain size below from going negative.
    if (!data || data->size() < 1 + kNonceBytes + kTagBytes || data->at(0) != kFormatVersion) {
        setError(error, NotEncrypted, QStringLiteral("the data is not an encryption of this service"));
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data->constData());
    // The nonce used is the one stored in the data; a given vector is only compared with it.
    if (vector && (vector->size() != kNonceBytes || std::memcmp(vector->constData(), bytes + 1, kNonceBytes) != 0)) {
        setError(error, BadVector, QStringLiteral("the vector is not the one the data was encrypted with"));
        return std::nullopt;
    }
    Key k;
    // No key is created here, since a new one could not open existing data.
    if (!resolveKey(key, false, k, error)) return std::nullopt;
    // Tag plus ciphertext. For "é", two bytes in UTF-8, this is kTagBytes + 2, and the plain
    // buffer gets 2 bytes.
    const qsizetype sealed = data->size() - 1 - kNonceBytes;
    QByteArray plain(sealed - kTagBytes, Qt::Uninitialized);
    // The tag is verified before anything is decrypted, and a wrong key fails exactly like altered
    // data, hence the one message for both.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes + 1 + kNonceBytes,
                                   size_t(sealed), bytes + 1, k.bytes.data()) != 0) {
        setError(error, NotAuthentic, QStringLiteral("the data was altered or made with another key"));
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(plain);
    bool valid = !decoder.hasError();
    // Wiped before the validity test, so both outcomes below leave the buffer cleared.
    wipeBytes(plain);
    if (!valid) {
        setError(error, NotEncrypted, QStringLiteral("the decrypted data is not text"));
        return std::nullopt;
    }
    return text;
}

}  // namespace halverd
