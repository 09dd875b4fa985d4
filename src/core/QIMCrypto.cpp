#include "core/QIMCrypto.h"

#include "core/Expected.h"
#include "core/FileManager.h"
#include "core/HostText.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>

#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <mutex>

namespace halverd {

namespace {

constexpr char kErrorDomain[] = "com.zelmor.halverd.crypto";
enum ErrorCode : int64_t {
    NoText = 1,
    NoKey = 2,
    BadKey = 3,
    BadVector = 4,
    NotEncrypted = 5,
    NotAuthentic = 6,
    NoLibrary = 7
};

bool sodiumReady() {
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

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

enum class KeyState { Loaded, Missing };

// Whether a key file (or its folder) owned by `owner` is the user's own: the user running, or,
// for root under sudo, the user who called sudo (whose key encrypted the passwords of the
// workflows they made before running `sudo halverd run`).
bool ownKey(uid_t owner) {
    if (owner == ::geteuid()) return true;
    if (::geteuid() != 0) return false;
    bool ok = false;
    const uint caller = qEnvironmentVariable("SUDO_UID").toUInt(&ok);
    return ok && caller != 0 && owner == uid_t(caller);
}

// Why the folder that holds (or is to hold) the key file is no safe place for it, or nothing.
// As with the secure shell's own keys: a user who can write the folder can put a key of their
// own in the key's place, and then read every password encrypted with it; so the folder belongs
// to the user running or to root, and neither its group nor others may write it.
std::optional<QString> unsafeFolder(const QString& path) {
    const QString folder = QFileInfo(path).absolutePath();
    struct stat status {};
    if (::stat(QFile::encodeName(folder).constData(), &status) != 0) return std::nullopt;  // made later, 0700
    if (!ownKey(status.st_uid) && status.st_uid != 0)
        return host::text("its folder %1 belongs to another user (uid %2); keep the key in a folder of your own")
            .arg(folder)
            .arg(status.st_uid);
    if (status.st_mode & (S_IWGRP | S_IWOTH))
        return host::text(
                   "its folder %1 can be written by others than its owner (mode %2); keep the key in a "
                   "folder that only you can write")
            .arg(folder, QString::number(status.st_mode & 07777, 8).rightJustified(4, u'0'));
    return std::nullopt;
}

// The key file as written: 64 hexadecimal digits and a line end.
constexpr qsizetype kKeyFileBytes = 2 * QIMCrypto::kKeyBytes + 1;

// Why the opened key file is no key to use, or nothing: it must be a regular file of the user's
// own, in a safe folder, that only its owner can read, of the size a key file has.
std::optional<QString> refusedKeyFile(const QString& path, const QByteArray& native, const struct stat& status) {
    if (!S_ISREG(status.st_mode)) return host::text("it is not a regular file");
    // As with a private key of the secure shell: the owner of a key file can read every
    // password encrypted with it, so it must be the user running (or the one who called sudo).
    if (!ownKey(status.st_uid))
        return host::text(
                   "it belongs to another user (uid %1), who could read every password encrypted with it; "
                   "use a key file of your own")
            .arg(status.st_uid);
    // Through a link, the file lies in the folder of the link's target, held to the same rule.
    std::optional<QString> why = unsafeFolder(path);
    if (!why) {
        if (char* real = ::realpath(native.constData(), nullptr)) {
            why = unsafeFolder(QFile::decodeName(real));
            std::free(real);
        }
    }
    if (why) return why;
    // Others reading the key could read every password.
    if (status.st_mode & (S_IRWXG | S_IRWXO))
        return host::text("it can be read or written by others than its owner (mode %1; make it 0600)")
            .arg(QString::number(status.st_mode & 0777, 8).rightJustified(4, u'0'));
    if (status.st_size != kKeyFileBytes && status.st_size != kKeyFileBytes - 1)
        return host::text("it holds %1 bytes; a key is 64 hexadecimal digits and a line feed").arg(status.st_size);
    return std::nullopt;
}

// Reads the key's hexadecimal digits from `fd` into `out`; why they are no key, or nothing. The
// text read is wiped, and so is `out` when it is refused.
std::optional<QString> readKeyDigits(int fd, Key& out) {
    std::array<char, kKeyFileBytes + 1> contents{};
    ssize_t length = 0;
    for (;;) {
        const ssize_t n = ::read(fd, contents.data() + length, contents.size() - size_t(length));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const QString why = QString::fromLocal8Bit(std::strerror(errno));
            sodium_memzero(contents.data(), contents.size());
            return why;
        }
        if (n == 0 || (length += n) == ssize_t(contents.size())) break;
    }
    size_t decoded = 0;
    const char* end = nullptr;
    const int rc =
        sodium_hex2bin(out.bytes.data(), out.bytes.size(), contents.data(), size_t(length), nullptr, &decoded, &end);
    const bool ended =
        end && (end == contents.data() + length || (end + 1 == contents.data() + length && *end == '\n'));
    sodium_memzero(contents.data(), contents.size());
    if (rc != 0 || decoded != out.bytes.size() || !ended) {
        sodium_memzero(out.bytes.data(), out.bytes.size());
        return host::text("it does not hold 64 hexadecimal digits");
    }
    return std::nullopt;
}

// Loads the key file into `out` (under the cache's lock): Loaded, or Missing when there is no
// file. A file that cannot serve as the key is refused, the fault its cause: it is never used,
// and never replaced.
Expected<KeyState> loadKey(const QString& path, Key& out) {
    KeyCache& cache = keyCache();
    const QByteArray native = QFile::encodeName(path);
    // Without blocking, so that a named pipe in the key's place does not hang the open.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return KeyState::Missing;
        return Fault{QString::fromLocal8Bit(std::strerror(errno))};
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) return Fault{QString::fromLocal8Bit(std::strerror(errno))};
    if (std::optional<QString> why = refusedKeyFile(path, native, status)) return Fault{*why};
    if (cache.valid && cache.path == path && sameFile(cache.status, status)) {
        out.bytes = cache.key.bytes;
        return KeyState::Loaded;
    }
    if (std::optional<QString> why = readKeyDigits(fd, out)) return Fault{*why};
    cache.path = path;
    cache.status = status;
    cache.key.bytes = out.bytes;
    cache.valid = true;
    return KeyState::Loaded;
}

// Makes a new key file (folder 0700, file 0600), whole at once and only where none is yet: of
// two processes that make one at the same moment, one makes it and the other reads it.
Expected<void> createKeyFile(const QString& path) {
    if (auto why = unsafeFolder(path)) return Fault{*why};
    QFileInfo info(path);
    QDir folder = info.absoluteDir();
    if (!folder.exists()) {
        if (!QDir().mkpath(folder.absolutePath()))
            return Fault{host::text("cannot make the folder %1").arg(folder.absolutePath())};
        QFile::setPermissions(folder.absolutePath(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Another user may have made the folder first (in a shared folder, between the look and
        // the making): it is held to the rule as one found would be.
        if (auto why = unsafeFolder(path)) return Fault{*why};
    }
    Key key;
    crypto_secretbox_keygen(key.bytes.data());
    QByteArray hex(kKeyFileBytes, '\0');
    sodium_bin2hex(hex.data(), size_t(hex.size()), key.bytes.data(), key.bytes.size());
    hex[kKeyFileBytes - 1] = '\n';
    bool existed = false;
    const Expected<void> written = FileManager::createFileExclusively(path, hex, 0600, &existed);
    wipeBytes(hex);
    if (existed) return {};  // made meanwhile by another process: the caller reads that one
    return written;
}

// The key to use: the given one, or the key file's (made first when `create` and missing).
bool resolveKey(const std::optional<QByteArray>& given, bool create, Key& out, Error* error) {
    if (given) {
        if (given->size() != QIMCrypto::kKeyBytes) {
            setError(error, BadKey, host::text("the key must be %1 bytes long").arg(QIMCrypto::kKeyBytes));
            return false;
        }
        std::memcpy(out.bytes.data(), given->constData(), out.bytes.size());
        return true;
    }
    const QString path = QIMCrypto::keyFilePath();
    std::lock_guard lock(keyCache().mutex);
    Expected<KeyState> state = loadKey(path, out);
    if (state && *state == KeyState::Missing && create) {
        if (Expected<void> made = createKeyFile(path); !made) {
            setError(error, NoKey, host::text("cannot make the key file %1: %2").arg(path, made.faultText()));
            return false;
        }
        // Read back what is on disk: a key made at the same moment by another process is the
        // one both use.
        state = loadKey(path, out);
    }
    if (!state) {
        setError(error, BadKey, host::text("the key file %1 is refused: %2").arg(path, state.faultText()));
        return false;
    }
    if (*state == KeyState::Missing) {
        setError(error, NoKey, host::text("there is no key file %1").arg(path));
        return false;
    }
    return true;
}

}  // namespace

void wipeBytes(void* bytes, size_t size) {
    if (bytes && size) sodium_memzero(bytes, size);
}

namespace {

// Random bytes for the many small draws of a run (the filler of every record's blob): the
// system's source (the kernel's, as libsodium's own) is read into a pool in large reads, and
// each draw takes its bytes from the pool and wipes them there, so that bytes once given are
// held by their taker alone. The pool is never shared across a fork: the kernel empties its
// pages in a child (MADV_WIPEONFORK), and where it cannot, the fork handler does; either way a
// child refills it from the source and never repeats what the parent draws next. It is kept
// out of core dumps.
struct RandomPoolPages {
    size_t left;    // bytes[0, left) are not given yet; zero (as a wiped page reads) refills
    size_t refill;  // how many bytes the next refill reads; zero reads the least
    unsigned char bytes[16384 - 2 * sizeof(size_t)];
};
// The first refill reads a little, each one after it twice as much up to the whole pool: a
// process that draws a few times reads little more than it draws, a run that draws for
// every record reads the pool whole.
constexpr size_t kLeastRefillBytes = 256;
// Draws of this size or more go to the source itself.
constexpr size_t kPooledDrawBytes = 256;

struct RandomPool {
    std::mutex mutex;
    RandomPoolPages* pages = nullptr;  // none where no pages could be had: every draw reads the source

    RandomPool() {
        void* mapped =
            ::mmap(nullptr, sizeof(RandomPoolPages), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return;
        pages = static_cast<RandomPoolPages*>(mapped);
#ifdef MADV_WIPEONFORK
        ::madvise(mapped, sizeof(RandomPoolPages), MADV_WIPEONFORK);
#endif
#ifdef MADV_DONTDUMP
        ::madvise(mapped, sizeof(RandomPoolPages), MADV_DONTDUMP);
#endif
        // No draw runs while a fork copies the process: the child's pool is whole and empty.
        ::pthread_atfork([] { randomPool().mutex.lock(); }, [] { randomPool().mutex.unlock(); },
                         [] {
                             RandomPool& pool = randomPool();
                             sodium_memzero(pool.pages, sizeof(RandomPoolPages));
                             pool.mutex.unlock();
                         });
    }
    ~RandomPool() {
        std::lock_guard lock(mutex);
        if (pages) sodium_memzero(pages, sizeof(RandomPoolPages));
    }

    static RandomPool& randomPool() {
        static RandomPool pool;
        return pool;
    }
};

// Fills the bytes from the system's source in one read where it can: libsodium reads it 256
// bytes at a time. Where the system has no such read, or it fails, libsodium's source serves.
void fillFromSource(unsigned char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::getrandom(bytes + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    if (done < size) randombytes_buf(bytes + done, size - done);
}

}  // namespace

void randomBytes(void* bytes, size_t size) {
    sodiumReady();  // randombytes_buf() starts its source itself when it must
    RandomPool& pool = RandomPool::randomPool();
    if (!pool.pages || size >= kPooledDrawBytes) {
        randombytes_buf(bytes, size);
        return;
    }
    std::lock_guard lock(pool.mutex);
    RandomPoolPages& pages = *pool.pages;
    auto* out = static_cast<unsigned char*>(bytes);
    while (size > 0) {
        if (pages.left == 0) {
            const size_t refill = std::clamp(pages.refill, kLeastRefillBytes, sizeof pages.bytes);
            fillFromSource(pages.bytes, refill);
            pages.left = refill;
            pages.refill = 2 * refill;
        }
        const size_t n = std::min(size, pages.left);
        unsigned char* from = pages.bytes + (pages.left - n);
        std::memcpy(out, from, n);
        sodium_memzero(from, n);
        pages.left -= n;
        out += n;
        size -= n;
    }
}

void wipeBytes(QByteArray& bytes) {
    if (!bytes.isEmpty()) wipeBytes(bytes.data(), size_t(bytes.size()));
}

QString QIMCrypto::keyFilePath() {
    QString setting = qEnvironmentVariable("HALVERD_KEY_FILE");
    if (!setting.isEmpty()) return setting;
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/halverd/crypto.key");
}

std::optional<QByteArray> QIMCrypto::encryptString(const std::optional<QString>& string,
                                                   const std::optional<QByteArray>& key,
                                                   const std::optional<QByteArray>& vector, Error* error) {
    if (!sodiumReady()) {
        setError(error, NoLibrary, host::text("the crypto library cannot start"));
        return std::nullopt;
    }
    if (!string || !string->isValidUtf16()) {
        setError(error, NoText, host::text("there is no text to encrypt"));
        return std::nullopt;
    }
    if (vector && vector->size() != kNonceBytes) {
        setError(error, BadVector, host::text("the vector must be %1 bytes long").arg(kNonceBytes));
        return std::nullopt;
    }
    Key k;
    if (!resolveKey(key, true, k, error)) return std::nullopt;

    QByteArray plain = string->toUtf8();
    QByteArray out(1 + kNonceBytes + kTagBytes + plain.size(), Qt::Uninitialized);
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = kFormatVersion;
    if (vector)
        std::memcpy(bytes + 1, vector->constData(), kNonceBytes);
    else
        randombytes_buf(bytes + 1, kNonceBytes);
    crypto_secretbox_easy(bytes + 1 + kNonceBytes, reinterpret_cast<const unsigned char*>(plain.constData()),
                          size_t(plain.size()), bytes + 1, k.bytes.data());
    wipeBytes(plain);
    return out;
}

std::optional<QString> QIMCrypto::decryptData(const std::optional<QByteArray>& data,
                                              const std::optional<QByteArray>& key,
                                              const std::optional<QByteArray>& vector, Error* error) {
    if (!sodiumReady()) {
        setError(error, NoLibrary, host::text("the crypto library cannot start"));
        return std::nullopt;
    }
    if (!data || data->size() < 1 + kNonceBytes + kTagBytes || data->at(0) != kFormatVersion) {
        setError(error, NotEncrypted, host::text("the data is damaged: it is not an encryption of this service"));
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data->constData());
    if (vector && (vector->size() != kNonceBytes || std::memcmp(vector->constData(), bytes + 1, kNonceBytes) != 0)) {
        setError(error, BadVector, host::text("the vector is not the one the data was encrypted with"));
        return std::nullopt;
    }
    Key k;
    if (!resolveKey(key, false, k, error)) return std::nullopt;
    const qsizetype sealed = data->size() - 1 - kNonceBytes;
    QByteArray plain(sealed - kTagBytes, Qt::Uninitialized);
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes + 1 + kNonceBytes,
                                   size_t(sealed), bytes + 1, k.bytes.data()) != 0) {
        setError(error, NotAuthentic, host::text("the data was made with another key file, or is damaged"));
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(plain);
    bool valid = !decoder.hasError();
    wipeBytes(plain);
    if (!valid) {
        setError(error, NotEncrypted, host::text("the decrypted data is not text"));
        return std::nullopt;
    }
    return text;
}

}  // namespace halverd
