#include "core/FileManager.h"
#include "core/HostText.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <functional>
#include <utility>

#include <cerrno>
#include <cstring>

namespace halverd::FileManager {

bool isReadableFileAtPath(const QString& path) {
    QFileInfo info(path);
    return info.isFile() && info.isReadable();
}

namespace {

// What is left of the descriptor to read, from `offset`; `status` is the descriptor's.
std::optional<QByteArray> contentsFrom(int fd, const struct stat& status, qsizetype offset) {
    // A regular file is read into one block of its size, with a byte to spare: the read that
    // finds the end needs no more room. The size is a hint only: the file is read to its end
    // all the same, so that one that grows or shrinks meanwhile is read as it then is. Other
    // files (pipes, the system's own files, whose size tells nothing) grow their block as
    // they are read.
    constexpr qsizetype kFirstBlock = 64 * 1024;
    const bool sized = S_ISREG(status.st_mode) && status.st_size > 0 && offset <= status.st_size;
    QByteArray bytes(sized ? qsizetype(status.st_size) - offset + 1 : kFirstBlock, Qt::Uninitialized);
    qsizetype length = 0;
    for (;;) {
        if (length == bytes.size()) bytes.resize(bytes.size() + std::max(bytes.size(), kFirstBlock));
        const ssize_t n = ::read(fd, bytes.data() + length, size_t(bytes.size() - length));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        length += n;
    }
    bytes.truncate(length);
    return bytes;
}

// Opens the path for reading (`flags` added), with its status; -1 with errno set on a failure.
int openForReading(const QString& path, int flags, struct stat& status) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOCTTY | O_CLOEXEC | flags);
    if (fd < 0) return -1;
    if (::fstat(fd, &status) != 0) {
        const int code = errno;
        ::close(fd);
        errno = code;
        return -1;
    }
    return fd;
}

}  // namespace

std::optional<QByteArray> contentsAtPath(const QString& path, int* error) {
    struct stat status {};
    const int fd = openForReading(path, 0, status);
    std::optional<QByteArray> bytes = fd < 0 ? std::nullopt : contentsFrom(fd, status, 0);
    const int code = errno;
    if (fd >= 0) ::close(fd);
    if (!bytes && error) *error = code;
    return bytes;
}

std::optional<QByteArray> contentsOfDescriptor(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    qsizetype offset = 0;
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at > 0 && at <= status.st_size) offset = qsizetype(at);
    }
    return contentsFrom(fd, status, offset);
}

std::optional<QByteArray> contentsOfRegularFileAtPath(const QString& path) {
    struct stat status {};
    // Without blocking: the open of a named pipe would wait for a writer.
    const int fd = openForReading(path, O_NONBLOCK, status);
    if (fd < 0) return std::nullopt;
    std::optional<QByteArray> bytes = S_ISREG(status.st_mode) ? contentsFrom(fd, status, 0) : std::nullopt;
    ::close(fd);
    return bytes;
}

namespace {

WriteFaultHook& faultHook() {
    static WriteFaultHook hook;
    return hook;
}

// The errno the test hook fails the step with (set in errno too), or 0.
int injectedFault(WriteStep step) {
    const WriteFaultHook& hook = faultHook();
    if (!hook) return 0;
    const int code = hook(step);
    if (code != 0) errno = code;
    return code;
}

}  // namespace

WriteFaultHook setWriteFaultHook(WriteFaultHook hook) { return std::exchange(faultHook(), std::move(hook)); }

bool writeAll(int fd, const QByteArray& bytes) { return writeAll(fd, bytes.constData(), bytes.size()); }

bool writeAll(int fd, const char* bytes, qsizetype size) {
    const char* p = bytes;
    qsizetype left = size;
    if (left > 0 && injectedFault(WriteStep::Write)) return false;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

namespace {

QString systemError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

Fault systemFault(int code) { return Fault{systemError(code)}; }

// A write-only device over a descriptor that writes each block whole through writeAll(), so that
// a write that fails after a part of it went through (as on a disk that fills up) still fails,
// with the system's reason ("No space left on device") as the device's error text.
class DescriptorDevice : public QIODevice {
public:
    explicit DescriptorDevice(int fd) : fd_(fd) { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override {
        if (writeAll(fd_, data, qsizetype(size))) return size;
        setErrorString(systemError(errno));
        return -1;
    }

private:
    int fd_;
};

// Writes the file's contents to the descriptor; a fault with a one-line reason.
using ContentWriter = std::function<Expected<void>(int fd)>;

ContentWriter bytesWriter(const QByteArray& bytes) {
    return [&bytes](int fd) -> Expected<void> {
        if (writeAll(fd, bytes)) return {};
        return systemFault(errno);
    };
}

mode_t defaultMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The folder that holds the entry at the path (".", "/" or the path less its last part).
QByteArray folderOf(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0) return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
}

// The kernel's protections of shared folders (protected_symlinks, protected_regular) guard opens
// only, and are not on everywhere; the writes here hold them for their renames too. In a sticky
// folder that others may write (/tmp), an entry that belongs to neither the user writing nor the
// folder's owner was put there by another user: followed as a link, it would let them name the
// file written (any file of the system, for root); replaced or written to, it would hand them
// what is written. The fault names the entry and why.
Expected<void> checkSharedFolderEntry(const QByteArray& entry, const struct stat& status) {
    const uid_t self = ::geteuid();
    if (status.st_uid == self) return {};
    const QByteArray folder = folderOf(entry);
    struct stat holder {};
    if (::stat(folder.constData(), &holder) != 0) return {};
    if (!(holder.st_mode & S_ISVTX) || !(holder.st_mode & S_IWOTH) || status.st_uid == holder.st_uid) return {};
    const QString name = QFile::decodeName(entry);
    const QString shared = QFile::decodeName(folder);
    if (S_ISLNK(status.st_mode))
        return Fault{host::text("the link %1 belongs to another user (uid %2) in the shared folder %3, who could point "
                                "it anywhere; it is not followed")
                         .arg(name)
                         .arg(status.st_uid)
                         .arg(shared)};
    return Fault{host::text("%1 belongs to another user (uid %2) in the shared folder %3; it is neither replaced nor "
                            "written to")
                     .arg(name)
                     .arg(status.st_uid)
                     .arg(shared)};
}

// Checks each link among the folders of the path (not the entry at its end) as above.
Expected<void> checkFoldersOf(const QByteArray& path) {
    for (qsizetype slash = path.indexOf('/', 1); slash > 0; slash = path.indexOf('/', slash + 1)) {
        const QByteArray prefix = path.left(slash);
        if (prefix.endsWith('/')) continue;  // "a//b"
        struct stat status {};
        if (::lstat(prefix.constData(), &status) != 0) return {};  // the write itself fails there
        if (S_ISLNK(status.st_mode)) HALVERD_TRY(checkSharedFolderEntry(prefix, status));
    }
    return {};
}

// The file the path names for a write: a symbolic link's final target (which need not exist
// yet), or the path itself; each link on the way and the entry at the end checked as above.
Expected<QByteArray> writeTarget(const QByteArray& path) {
    QByteArray current = path;
    for (int hops = 0;; ++hops) {
        HALVERD_TRY(checkFoldersOf(current));
        struct stat status {};
        if (::lstat(current.constData(), &status) != 0) return current;  // made new
        HALVERD_TRY(checkSharedFolderEntry(current, status));
        if (!S_ISLNK(status.st_mode)) return current;
        if (hops == 40) return systemFault(ELOOP);
        QByteArray link(PATH_MAX, '\0');
        const ssize_t length = ::readlink(current.constData(), link.data(), size_t(link.size()));
        if (length < 0) return systemFault(errno);
        if (length >= link.size()) return systemFault(ENAMETOOLONG);
        link.truncate(length);
        current = link.startsWith('/') ? link : folderOf(current) + '/' + link;
    }
}

// The temporary files of the writes under way, for the signal handler that removes them: slots
// of fixed storage, each free, being filled, or holding a path.
struct TemporarySlot {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holding `path`
    char path[PATH_MAX];
};
constexpr int kTemporarySlots = 16;
// Initialised when the program is built, not at its start: a store into each slot would touch
// (and fault in) every page of the table in every run.
constinit TemporarySlot g_temporaries[kTemporarySlots]{};

// Notes a temporary file for the handler (not when every slot is taken or the path is too long).
void noteTemporary(const QByteArray& name) {
    if (size_t(name.size()) >= sizeof TemporarySlot::path) return;
    for (TemporarySlot& slot : g_temporaries) {
        int expected = 0;
        if (!slot.state.compare_exchange_strong(expected, 1)) continue;
        std::memcpy(slot.path, name.constData(), size_t(name.size()) + 1);
        slot.state.store(2);
        return;
    }
}

// The temporary file is no longer the handler's: renamed into place, or removed (`remove`).
void forgetTemporary(const QByteArray& name, bool remove) {
    if (remove) ::unlink(name.constData());
    for (TemporarySlot& slot : g_temporaries)
        if (slot.state.load() == 2 && std::strcmp(slot.path, name.constData()) == 0) {
            slot.state.store(0);
            return;
        }
}

void removeTemporariesAndEnd(int signal) {
    for (TemporarySlot& slot : g_temporaries)
        if (slot.state.load() == 2) ::unlink(slot.path);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);  // delivered when the handler returns: the program ends as the signal ends it
}

// A whole, flushed temporary file beside `target`, with the given mode (and owner, when
// `owner` is given); its path. Nothing is left behind on a failure.
Expected<QString> writeTemporaryBeside(const QString& target, const ContentWriter& write, mode_t mode,
                                       const struct stat* owner) {
    const QFileInfo info(target);
    QByteArray name =
        QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    if (injectedFault(WriteStep::Open)) return systemFault(errno);
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return systemFault(errno);
    noteTemporary(name);
    auto discard = [&](Fault fault) {
        ::close(fd);
        forgetTemporary(name, true);
        return fault;
    };
    // The owner first: a change of owner clears the set-id bits that the mode then restores.
    // Only root may give a file away; anyone else keeps the file as theirs, as any editor does.
    if (owner && (owner->st_uid != ::geteuid() || owner->st_gid != ::getegid()))
        if ((injectedFault(WriteStep::Owner) || ::fchown(fd, owner->st_uid, owner->st_gid) != 0) && errno != EPERM)
            return discard(systemFault(errno));
    if (injectedFault(WriteStep::Mode) || ::fchmod(fd, mode) != 0) return discard(systemFault(errno));
    if (Expected<void> written = write(fd); !written) return discard(written.fault());
    if (injectedFault(WriteStep::Sync) || ::fsync(fd) != 0) return discard(systemFault(errno));
    if (const int closed = ::close(fd); closed != 0 || injectedFault(WriteStep::Close)) {
        const int code = errno;
        forgetTemporary(name, true);
        return systemFault(code);
    }
    return QFile::decodeName(name);
}

void syncFolderOf(const QString& path) {
    const int fd =
        ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool isStandardOutput(const struct stat& status) {
    struct stat out {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == status.st_dev && out.st_ino == status.st_ino;
}

// Writes to a device, a pipe, a socket or the standard output as it is: nothing is made,
// truncated or renamed.
Expected<void> writeStraightThrough(const QString& path, const struct stat& status, const ContentWriter& write) {
    if (isStandardOutput(status)) {
        std::fflush(stdout);
        return write(STDOUT_FILENO);
    }
    const QByteArray native = QFile::encodeName(path);
    int fd = -1;
    if (S_ISSOCK(status.st_mode)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (size_t(native.size()) >= sizeof address.sun_path) return Fault{host::text("the socket's path is too long")};
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return systemFault(errno);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int code = errno;
            ::close(fd);
            return systemFault(code);
        }
    } else {
        if (injectedFault(WriteStep::Open)) return systemFault(errno);
        fd = ::open(native.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return systemFault(errno);
        // What was opened must be what was looked at: a regular file put in the pipe's place
        // meanwhile would be written over from its start, neither truncated nor replaced.
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
            ::close(fd);
            return Fault{host::text("was replaced while it was opened; nothing is written to it")};
        }
    }
    Expected<void> written = write(fd);
    if (::close(fd) != 0 && written) return systemFault(errno);
    return written;
}

// What the path names, through any links (/dev/stdout names the standard output's pipe);
// nothing when nothing is at the path, a fault with the reason when it cannot be told.
Expected<std::optional<struct stat>> statusOf(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) == 0) return std::optional<struct stat>(status);
    if (errno != ENOENT) return systemFault(errno);
    return std::optional<struct stat>();
}

// Writes the file; `mode` is a new file's, or every file's when `modeForAll` (one replaced too).
Expected<void> writeFile(const QString& path, const ContentWriter& write, std::optional<unsigned> mode,
                         bool modeForAll = false) {
    Expected<std::optional<struct stat>> found = statusOf(path);
    if (!found) return found.fault();
    const std::optional<struct stat>& status = *found;
    if (status && isStandardOutput(*status)) return writeStraightThrough(path, *status, write);
    if (status && S_ISDIR(status->st_mode)) return Fault{host::text("is a folder")};
    if (status && S_ISBLK(status->st_mode)) return Fault{host::text("is a block device; nothing is written to it")};
    Expected<QByteArray> target = writeTarget(QFile::encodeName(path));
    if (!target) return target.fault();
    if (status && !S_ISREG(status->st_mode)) return writeStraightThrough(path, *status, write);
    const QByteArray& native = *target;
    // The umask is asked only for a new file that is given no mode.
    const mode_t kept = status && !modeForAll ? (status->st_mode & 07777) : mode ? mode_t(*mode) : defaultMode();
    Expected<QString> temporary =
        writeTemporaryBeside(QFile::decodeName(native), write, kept, status ? &*status : nullptr);
    if (!temporary) return temporary.fault();
    const QByteArray temporaryNative = QFile::encodeName(*temporary);
    if (injectedFault(WriteStep::Rename) || ::rename(temporaryNative.constData(), native.constData()) != 0) {
        const int code = errno;
        forgetTemporary(temporaryNative, true);
        return systemFault(code);
    }
    forgetTemporary(temporaryNative, false);
    syncFolderOf(QFile::decodeName(native));
    return {};
}

}  // namespace

void removeTemporaryFilesOnTermination() {
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction handler {};
        handler.sa_handler = removeTemporariesAndEnd;
        ::sigemptyset(&handler.sa_mask);
        ::sigaction(signal, &handler, nullptr);
    }
}

Expected<int> openForAppending(const QString& path, unsigned modeForNewFile) {
    Expected<QByteArray> target = writeTarget(QFile::encodeName(path));
    if (!target) return target.fault();
    // The end of the path is not followed again: a link put there after the look is refused.
    const int fd = ::open(target->constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                          mode_t(modeForNewFile));
    if (fd < 0) return systemFault(errno);
    return fd;
}

Expected<void> writeFileAtomically(const QString& path, const QByteArray& bytes,
                                   std::optional<unsigned> modeForNewFile) {
    return writeFile(path, bytesWriter(bytes), modeForNewFile);
}

Expected<void> writeFileAtomically(const QString& path, const FileProducer& produce,
                                   std::optional<unsigned> modeForNewFile) {
    const ContentWriter write = [&produce](int fd) -> Expected<void> {
        DescriptorDevice device(fd);
        return produce(device);
    };
    return writeFile(path, write, modeForNewFile);
}

Expected<void> writeFileAtomicallyWithMode(const QString& path, const QByteArray& bytes, unsigned mode) {
    return writeFile(path, bytesWriter(bytes), mode, true);
}

bool writesStraightThrough(const QString& path) {
    Expected<std::optional<struct stat>> found = statusOf(path);
    if (!found || !*found) return false;
    const struct stat& status = **found;
    return !S_ISDIR(status.st_mode) && !S_ISBLK(status.st_mode) &&
           (!S_ISREG(status.st_mode) || isStandardOutput(status));
}

Expected<void> createFileExclusively(const QString& path, const QByteArray& bytes,
                                     std::optional<unsigned> modeForNewFile, bool* existed) {
    if (existed) *existed = false;
    // The name itself is never followed (a link at it is a name taken); the links of its folders
    // are checked as a write's are.
    HALVERD_TRY(checkFoldersOf(QFile::encodeName(path)));
    Expected<QString> temporary = writeTemporaryBeside(
        path, bytesWriter(bytes), modeForNewFile ? mode_t(*modeForNewFile) : defaultMode(), nullptr);
    if (!temporary) return temporary.fault();
    // A hard link is made only where no name is yet, and shows the whole file at once.
    const QByteArray temporaryNative = QFile::encodeName(*temporary);
    const int linked = injectedFault(WriteStep::Rename)
                           ? -1
                           : ::link(temporaryNative.constData(), QFile::encodeName(path).constData());
    const int code = errno;
    forgetTemporary(temporaryNative, true);
    if (linked != 0) {
        if (code == EEXIST && existed) *existed = true;
        return code == EEXIST ? Fault{host::text("already exists")} : systemFault(code);
    }
    syncFolderOf(path);
    return {};
}

Expected<std::unique_ptr<FileLock>> FileLock::acquire(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    for (;;) {
        // Without blocking: a named pipe in the file's place must not hang the open.
        const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return systemFault(errno);
        struct stat held {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) return std::unique_ptr<FileLock>(new FileLock(fd));
        int rc;
        do rc = ::flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int code = errno;
            ::close(fd);
            return Fault{host::text("cannot be locked: %1").arg(systemError(code))};
        }
        struct stat now {};
        if (::stat(native.constData(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
            return std::unique_ptr<FileLock>(new FileLock(fd));
        ::close(fd);  // replaced while waiting: lock the new file
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace halverd::FileManager

#include <QDir>
#include <QDirIterator>

namespace halverd::FileManager {

QStringList subpathsOfDirectoryAtPath(const QString& path) {
    QStringList subpaths;
    QDir root(path);
    if (!QFileInfo(path).isDir()) return subpaths;
    // Without FollowSymlinks the iterator never descends through a link.
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        subpaths.append(root.relativeFilePath(it.filePath()));
    }
    return subpaths;
}

}  // namespace halverd::FileManager
