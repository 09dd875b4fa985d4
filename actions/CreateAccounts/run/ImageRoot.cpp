#include "actions/CreateAccounts/run/ImageRoot.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace halverd::accounts {

namespace {

constexpr char kRunPrefix[] = ".halverd-run-";
constexpr int kTreeDepthLimit = 64;

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

std::function<QString(const QString&)>& detailTextSource() {
    static std::function<QString(const QString&)> source;
    return source;
}

QByteArray insidePath(const QString& inside) {
    QByteArray path = QFile::encodeName(inside);
    while (path.startsWith('/')) path.remove(0, 1);
    return path.isEmpty() ? QByteArray(".") : path;
}

bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

bool removeContents(int fd, dev_t device, int depth) {
    if (depth > kTreeDepthLimit) return false;
    const int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return false;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    std::vector<QByteArray> names;
    while (dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(dir);
    bool whole = true;
    for (const QByteArray& name : names) {
        struct stat st;
        if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Never into another file system mounted below.
            if (st.st_dev != device) {
                whole = false;
                continue;
            }
            UniqueFd sub(::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) {
                whole = false;
                continue;
            }
            whole &= removeContents(sub.get(), device, depth + 1);
            whole &= ::unlinkat(fd, name.constData(), AT_REMOVEDIR) == 0;
        } else {
            whole &= ::unlinkat(fd, name.constData(), 0) == 0;
        }
    }
    return whole;
}

QByteArray field(const QString& text) { return QUrl::toPercentEncoding(text); }
QByteArray field(const QByteArray& bytes) { return QUrl::toPercentEncoding(QString::fromUtf8(bytes)); }
QString unfield(const QByteArray& bytes) { return QUrl::fromPercentEncoding(bytes); }

bool isPlainName(const QByteArray& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0');
}

QByteArray backupName(const QByteArray& prefix, const QByteArray& final) { return prefix + ".old." + final; }

// What a later run checks before it puts a staged file or folder in place: its device, inode,
// mode and owner, and a file's content ("-" for a folder).
QByteArray stateFields(const struct stat& st, const QByteArray& contentHash) {
    return QByteArray::number(quint64(st.st_dev)) + '\t' + QByteArray::number(quint64(st.st_ino)) + '\t' +
           QByteArray::number(st.st_mode & 07777, 8) + '\t' + QByteArray::number(st.st_uid) + '\t' +
           QByteArray::number(st.st_gid) + '\t' + (contentHash.isEmpty() ? QByteArray("-") : contentHash);
}

QByteArray contentHash(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

}  // namespace

void setDetailTextSource(std::function<QString(const QString& english)> source) {
    detailTextSource() = std::move(source);
}

QString detailText(const char* english) {
    const QString key = QString::fromUtf8(english);
    return detailTextSource() ? detailTextSource()(key) : key;
}

// --- UniqueFd ----------------------------------------------------------------------------------

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

// --- Reading -----------------------------------------------------------------------------------

namespace {

// The descriptor (O_PATH) of a regular file of the folder that is no link and no larger than
// `limit`, with its state; why not in `result`.
UniqueFd probeFileAt(int dirFd, const QByteArray& name, qint64 limit, struct stat& st, FileRead& result) {
    // The kind is looked at before the file is opened for reading: a device is never opened.
    UniqueFd probe(::openat(dirFd, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!probe.valid()) {
        result.absent = errno == ENOENT;
        result.why = errnoText(errno);
    } else if (::fstat(probe.get(), &st) != 0) {
        result.why = errnoText(errno);
    } else if (S_ISLNK(st.st_mode)) {
        result.why = detailText("it is a link");
    } else if (!S_ISREG(st.st_mode)) {
        result.why = detailText("it is not a regular file");
    } else if (st.st_size > limit) {
        result.why = detailText("it is larger than %1 bytes").arg(limit);
    } else {
        return probe;
    }
    return UniqueFd();
}

// Reads what the descriptor holds, never more than `limit` bytes; none, with why, when it fails
// or holds more.
std::optional<QByteArray> readAtMost(int fd, qint64 size, qint64 limit, QString& why) {
    QByteArray bytes;
    bytes.resize(qsizetype(std::min<qint64>(size, limit)) + 1);
    qsizetype used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > limit) break;
            bytes.resize(std::min<qsizetype>(bytes.size() * 2, qsizetype(limit) + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + used, size_t(bytes.size() - used));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = errnoText(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        used += n;
    }
    if (used > limit) {
        why = detailText("it is larger than %1 bytes").arg(limit);
        return std::nullopt;
    }
    bytes.truncate(used);
    return bytes;
}

}  // namespace

FileRead readFileAt(int dirFd, const QByteArray& name, qint64 limit) {
    FileRead result;
    struct stat st;
    const UniqueFd probe = probeFileAt(dirFd, name, limit, st, result);
    if (!probe.valid()) return result;
    // Opened again through the descriptor that was looked at, so that whatever takes the name's
    // place meanwhile (a device, a pipe) is never opened; by its name only where there is no /proc.
    char again[64];
    std::snprintf(again, sizeof again, "/proc/self/fd/%d", probe.get());
    UniqueFd fd(::open(again, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT)
        fd = UniqueFd(::openat(dirFd, name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        result.why = errnoText(errno);
        return result;
    }
    struct stat now;
    if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        result.why = detailText("it changed while it was read");
        return result;
    }
    result.bytes = readAtMost(fd.get(), now.st_size, limit, result.why);
    if (result.bytes) result.st = now;
    return result;
}

std::map<QString, QString> parseSettings(const QByteArray& bytes, QChar separator) {
    std::map<QString, QString> values;
    static const QRegularExpression space(QStringLiteral("\\s"));
    for (const QByteArray& raw : bytes.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        const qsizetype at = separator.isSpace() ? line.indexOf(space) : line.indexOf(separator);
        if (at <= 0) continue;
        QString value = line.mid(at + 1).trimmed();
        if (value.size() >= 2 && (value.startsWith(u'"') && value.endsWith(u'"')))
            value = value.mid(1, value.size() - 2);
        values[line.left(at).trimmed()] = value;
    }
    return values;
}

QStringList namesOf(const QByteArray& bytes) {
    QStringList result;
    for (const QByteArray& line : bytes.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) result.append(QString::fromUtf8(line.left(colon)));
    }
    return result;
}

std::optional<QStringList> entryOf(const QByteArray& bytes, const QString& name) {
    const QByteArray prefix = name.toUtf8() + ':';
    for (const QByteArray& line : bytes.split('\n'))
        if (line.startsWith(prefix)) return QString::fromUtf8(line).split(u':');
    return std::nullopt;
}

bool climbsOut(const QString& inside) { return inside.split(u'/', Qt::SkipEmptyParts).contains(QStringLiteral("..")); }

// --- ImageRoot ---------------------------------------------------------------------------------

ImageRoot::ImageRoot(QString path) : given_(std::move(path)) {
    if (given_.isEmpty()) return;
    fd_ = UniqueFd(::open(QFile::encodeName(given_).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) {
        fd_ = UniqueFd();
        return;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    canonical_ = QFileInfo(given_).canonicalFilePath();
    if (canonical_.isEmpty()) canonical_ = given_;
}

int ImageRoot::open(const QString& inside, int flags, mode_t mode) const {
    if (!fd_.valid()) return -EBADF;
    const QByteArray path = insidePath(inside);
    open_how how{};
    how.flags = std::uint64_t(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // The kernel answers EAGAIN when a rename raced the lookup; another try is safe.
    for (int attempt = 0; attempt < 32; ++attempt) {
        const long fd = ::syscall(SYS_openat2, fd_.get(), path.constData(), &how, sizeof how);
        if (fd >= 0) return int(fd);
        if (errno != EAGAIN && errno != EINTR) return -errno;
    }
    return -EAGAIN;
}

std::pair<UniqueFd, QByteArray> ImageRoot::openParent(const QString& inside) const {
    QStringList parts = inside.split(u'/', Qt::SkipEmptyParts);
    if (parts.isEmpty()) return {UniqueFd(-EINVAL), QByteArray()};
    const QByteArray last = QFile::encodeName(parts.takeLast());
    if (!isPlainName(last)) return {UniqueFd(-EINVAL), last};
    const int fd = open(parts.join(u'/'), O_PATH | O_DIRECTORY);
    return {UniqueFd(fd), last};
}

std::optional<struct stat> ImageRoot::status(const QString& inside) const {
    auto [parent, last] = openParent(inside);
    struct stat st;
    if (!parent.valid() || ::fstatat(parent.get(), last.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st;
}

FileRead ImageRoot::read(const QString& inside, qint64 limit) const {
    auto [parent, last] = openParent(inside);
    if (!parent.valid()) {
        FileRead result;
        result.absent = parent.get() == -ENOENT;
        result.why = errnoText(-parent.get());
        parent.release();
        return result;
    }
    return readFileAt(parent.get(), last, limit);
}

std::map<QString, QString> ImageRoot::settings(const QString& inside, QChar separator) const {
    const FileRead file = read(inside, kSettingsFileLimit);
    return file.bytes ? parseSettings(*file.bytes, separator) : std::map<QString, QString>();
}

QStringList ImageRoot::names(const QString& inside) const {
    const FileRead file = read(inside, kAccountFileLimit);
    return file.bytes ? namesOf(*file.bytes) : QStringList();
}

std::optional<QStringList> ImageRoot::entry(const QString& inside, const QString& name) const {
    const FileRead file = read(inside, kAccountFileLimit);
    return file.bytes ? entryOf(*file.bytes, name) : std::nullopt;
}

// --- ImageLock ---------------------------------------------------------------------------------

double monotonicSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::optional<double> lockTimeout() {
    const QString text = qEnvironmentVariable("HALVERD_LOCK_TIMEOUT").trimmed();
    if (text.isEmpty()) return 60.0;
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
    return seconds;
}

std::optional<pid_t> lockHolderIn(const QByteArray& locks, dev_t device, ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 1847 fe:00:10953196 0 EOF"; a waiter's line has "->" after
    // the number.
    const QByteArray file = QByteArray::number(major(device), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(minor(device), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(quint64(inode));
    for (const QByteArray& line : locks.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5] != file) continue;
        bool ok = false;
        const long pid = fields[4].toLong(&ok);
        if (ok && pid > 0) return pid_t(pid);
    }
    return std::nullopt;
}

namespace {

std::optional<pid_t> lockHolderOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    UniqueFd locks(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
    if (!locks.valid()) return std::nullopt;
    QByteArray text;
    char buffer[8192];
    ssize_t n;
    while (text.size() < (1 << 20) && (n = ::read(locks.get(), buffer, sizeof buffer)) > 0)
        text.append(buffer, qsizetype(n));
    return lockHolderIn(text, st.st_dev, st.st_ino);
}

}  // namespace

Expected<ImageLock> ImageLock::acquire(const ImageRoot& root, double timeout) {
    UniqueFd fd(root.open(QStringLiteral("etc"), O_RDONLY | O_DIRECTORY));
    if (!fd.valid()) return Fault{errnoText(-fd.release())};
    ImageLock lock;
    // Tried without blocking, with pauses that grow to a tenth of a second, until the time is up.
    const double deadline = monotonicSeconds() + timeout;
    double pause = 0.005;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Fault{detailText("it cannot be locked: %1").arg(errnoText(errno))};
        const double left = deadline - monotonicSeconds();
        if (left <= 0) {
            lock.busy_ = true;
            lock.holder_ = lockHolderOf(fd.get());
            return lock;
        }
        ::poll(nullptr, 0, std::max(1, int(std::ceil(std::min(left, pause) * 1000))));
        pause = std::min(pause * 2, 0.1);
    }
    lock.fd_ = std::move(fd);
    return lock;
}

// --- Writing and removing ----------------------------------------------------------------------

Expected<void> writeNewFileAt(int dirFd, const QByteArray& name, const QByteArray& bytes, mode_t mode, uid_t uid,
                              gid_t gid, struct stat* made) {
    UniqueFd fd(::openat(dirFd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return Fault{QStringLiteral("%1: %2").arg(QFile::decodeName(name), errnoText(errno))};
    if (!writeAll(fd.get(), bytes) || ::fchown(fd.get(), uid, gid) != 0 || ::fchmod(fd.get(), mode) != 0 ||
        (made && ::fstat(fd.get(), made) != 0)) {
        const Fault fault{QStringLiteral("%1: %2").arg(QFile::decodeName(name), errnoText(errno))};
        ::unlinkat(dirFd, name.constData(), 0);
        return fault;
    }
    return {};
}

bool removeTreeAt(int dirFd, const QByteArray& name, dev_t device, ino_t inode) {
    UniqueFd fd(::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_dev != device || st.st_ino != inode) return false;
    const bool whole = removeContents(fd.get(), device, 0);
    return whole && ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) == 0;
}

// --- ImageChange -------------------------------------------------------------------------------

ImageChange::ImageChange(const ImageRoot& root) : root_(root) {}

ImageChange::~ImageChange() {
    if (work_.valid() && !committed_) discard();
}

Expected<void> ImageChange::begin() {
    const quint64 token = QRandomGenerator::system()->generate64();
    prefix_ = QByteArray(kRunPrefix) + QByteArray::number(token, 16).rightJustified(16, '0');
    if (::mkdirat(root_.fd(), prefix_.constData(), 0700) != 0)
        return Fault{QStringLiteral("%1: %2").arg(root_.path(), errnoText(errno))};
    work_ = UniqueFd(::openat(root_.fd(), prefix_.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!work_.valid() || ::fstat(work_.get(), &st) != 0 || ::fchmod(work_.get(), 0700) != 0) {
        const Fault fault{QStringLiteral("%1: %2").arg(root_.path(), errnoText(errno))};
        ::unlinkat(root_.fd(), prefix_.constData(), AT_REMOVEDIR);
        work_ = UniqueFd();
        return fault;
    }
    workDevice_ = st.st_dev;
    workInode_ = st.st_ino;
    plan_ =
        UniqueFd(::openat(work_.get(), "plan", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600));
    if (!plan_.valid()) {
        const Fault fault{QStringLiteral("%1: %2").arg(root_.path(), errnoText(errno))};
        discard();
        return fault;
    }
    return {};
}

Expected<void> ImageChange::note(const QByteArray& line, bool sync) {
    if (writeAll(plan_.get(), line + '\n') && (!sync || ::fdatasync(plan_.get()) == 0)) return {};
    return Fault{detailText("the plan of the change cannot be written: %1").arg(errnoText(errno))};
}

Expected<void> ImageChange::makeFolders(const QString& inside, mode_t mode) {
    const QStringList parts = inside.split(u'/', Qt::SkipEmptyParts);
    QString at;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString parent = at;
        at = at.isEmpty() ? parts[i] : at + u'/' + parts[i];
        const int existing = root_.open(at, O_PATH | O_DIRECTORY);
        if (existing >= 0) {
            ::close(existing);
            continue;
        }
        UniqueFd parentFd(root_.open(parent, O_PATH | O_DIRECTORY));
        const QByteArray name = QFile::encodeName(parts[i]);
        struct stat st;
        if (!parentFd.valid() || !isPlainName(name))
            return Fault{detailText("%1 cannot be made: %2")
                             .arg(at, errnoText(parentFd.valid() ? EINVAL : -parentFd.release()))};
        if (::fstatat(parentFd.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return Fault{S_ISLNK(st.st_mode) ? detailText("%1 is a link that leads nowhere in the image").arg(at)
                                             : detailText("%1 is no folder").arg(at)};
        const mode_t folderMode = i + 1 == parts.size() ? mode : 0755;
        HALVERD_TRY(note("folder\t" + field(at)));
        if (::mkdirat(parentFd.get(), name.constData(), 0700) != 0)
            return Fault{detailText("%1 cannot be made: %2").arg(at, errnoText(errno))};
        UniqueFd made(::openat(parentFd.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.valid() || ::fstat(made.get(), &st) != 0)
            return Fault{detailText("%1 cannot be made: %2").arg(at, errnoText(errno))};
        made_.push_back({at, st.st_dev, st.st_ino});
        HALVERD_TRY(note("made\t" + field(at) + '\t' + QByteArray::number(quint64(st.st_dev)) + '\t' +
                         QByteArray::number(quint64(st.st_ino))));
        if (::fchmod(made.get(), folderMode) != 0)
            return Fault{detailText("%1 cannot be made: %2").arg(at, errnoText(errno))};
    }
    return {};
}

Expected<void> ImageChange::stageFile(const QString& inside, const QByteArray& bytes, mode_t mode, uid_t uid, gid_t gid,
                                      bool replace, const struct stat* replaces) {
    auto [parentFd, last] = root_.openParent(inside);
    if (!parentFd.valid()) return Fault{QStringLiteral("%1: %2").arg(inside, errnoText(-parentFd.release()))};
    Staged staged;
    staged.parent = inside.section(u'/', 0, -2, QString::SectionSkipEmpty);
    staged.hidden = prefix_ + '.' + last;
    staged.final = last;
    staged.replace = replace;
    HALVERD_TRY(note("file\t" + field(staged.parent) + '\t' + field(staged.hidden) + '\t' + field(staged.final) + '\t' +
                     (replace ? "1" : "0")));
    struct stat st;
    HALVERD_TRY(writeNewFileAt(parentFd.get(), staged.hidden, bytes, mode, uid, gid, &st));
    staged.device = st.st_dev;
    staged.inode = st.st_ino;
    if (replaces) staged.replaces = *replaces;
    // Held open, so that its inode is never freed and given to another file under its name.
    staged.heldFd = UniqueFd(::openat(parentFd.get(), staged.hidden.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    staged.parentFd = std::move(parentFd);
    staged_.push_back(std::move(staged));
    struct stat held;
    if (!staged_.back().heldFd.valid() || ::fstat(staged_.back().heldFd.get(), &held) != 0 ||
        held.st_ino != st.st_ino || held.st_dev != st.st_dev)
        return Fault{detailText("%1 was replaced by another program during the change").arg(inside)};
    return note("inode\t" + field(staged_.back().hidden) + '\t' + stateFields(st, contentHash(bytes)));
}

Expected<UniqueFd> ImageChange::stageFolder(const QString& inside, mode_t mode, uid_t uid, gid_t gid) {
    auto [parentFd, last] = root_.openParent(inside);
    if (!parentFd.valid()) return Fault{QStringLiteral("%1: %2").arg(inside, errnoText(-parentFd.release()))};
    Staged staged;
    staged.parent = inside.section(u'/', 0, -2, QString::SectionSkipEmpty);
    staged.hidden = prefix_ + '.' + last;
    staged.final = last;
    staged.folder = true;
    HALVERD_TRY(
        note("folder-staged\t" + field(staged.parent) + '\t' + field(staged.hidden) + '\t' + field(staged.final)));
    if (::mkdirat(parentFd.get(), staged.hidden.constData(), 0700) != 0)
        return Fault{QStringLiteral("%1: %2").arg(inside, errnoText(errno))};
    UniqueFd fd(::openat(parentFd.get(), staged.hidden.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        const Fault fault{QStringLiteral("%1: %2").arg(inside, errnoText(errno))};
        ::unlinkat(parentFd.get(), staged.hidden.constData(), AT_REMOVEDIR);
        return fault;
    }
    staged.device = st.st_dev;
    staged.inode = st.st_ino;
    staged.mode = mode;
    staged.uid = uid;
    staged.gid = gid;
    // Root's alone while it is filled: no one else can reach into it and swap what is written.
    staged.folderFd = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    staged.parentFd = std::move(parentFd);
    staged_.push_back(std::move(staged));
    const Staged& kept = staged_.back();
    // Noted with the owner and mode it has once the commit begins.
    struct stat final = st;
    final.st_mode = (st.st_mode & ~mode_t(07777)) | (mode & 07777);
    final.st_uid = uid;
    final.st_gid = gid;
    HALVERD_TRY(note("inode\t" + field(kept.hidden) + '\t' + stateFields(final, QByteArray())));
    if (!kept.folderFd.valid() || ::fchmod(fd.get(), 0700) != 0)
        return Fault{QStringLiteral("%1: %2").arg(inside, errnoText(errno))};
    return fd;
}

Expected<void> ImageChange::checkStaged(const Staged& s) const {
    const QString at = s.parent + u'/' + QFile::decodeName(s.final);
    // What goes in place is what this change made, nothing another program put in its name.
    struct stat st, held;
    const int heldFd = s.folder ? s.folderFd.get() : s.heldFd.get();
    if (::fstatat(s.parentFd.get(), s.hidden.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(heldFd, &held) != 0 || st.st_dev != held.st_dev || st.st_ino != held.st_ino ||
        held.st_dev != s.device || held.st_ino != s.inode)
        return Fault{detailText("%1 was replaced by another program during the change").arg(at)};
    const bool there = ::fstatat(s.parentFd.get(), s.final.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && !s.replace) return Fault{detailText("%1 appeared during the change").arg(at)};
    const QByteArray backup = backupName(prefix_, s.final);
    if (there && ::linkat(s.parentFd.get(), s.final.constData(), s.parentFd.get(), backup.constData(), 0) != 0)
        return Fault{QStringLiteral("%1: %2").arg(at, errnoText(errno))};
    // The file the new one was made from is still the one in place (looked at through the
    // link just made, which holds it): else what was written meanwhile would be lost.
    if (s.replaces &&
        (!there || ::fstatat(s.parentFd.get(), backup.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
         st.st_dev != s.replaces->st_dev || st.st_ino != s.replaces->st_ino || st.st_size != s.replaces->st_size ||
         st.st_mtim.tv_sec != s.replaces->st_mtim.tv_sec || st.st_mtim.tv_nsec != s.replaces->st_mtim.tv_nsec))
        return Fault{detailText("%1 was changed by another program during the change").arg(at)};
    return {};
}

Expected<void> ImageChange::syncStaged() const {
    // One sync of each file system that holds something staged (the image's, and any mounted
    // into it where a home or file goes), with the plan: cheaper than a sync of each file.
    std::vector<dev_t> synced;
    auto sync = [&](int fd, dev_t device) {
        if (std::find(synced.begin(), synced.end(), device) != synced.end()) return true;
        synced.push_back(device);
        return ::syncfs(fd) == 0;
    };
    if (!sync(work_.get(), workDevice_)) return Fault{QStringLiteral("%1: %2").arg(root_.path(), errnoText(errno))};
    for (const Staged& s : staged_)
        if (!sync(s.parentFd.get(), s.device)) return Fault{QStringLiteral("%1: %2").arg(s.parent, errnoText(errno))};
    return {};
}

void ImageChange::undoPlaced() {
    // In reverse: the old files back, the new ones back under their hidden names.
    for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
        if (!it->placed) continue;
        const QByteArray backup = backupName(prefix_, it->final);
        struct stat st;
        if (::fstatat(it->parentFd.get(), backup.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            ::renameat(it->parentFd.get(), it->final.constData(), it->parentFd.get(), it->hidden.constData());
            ::renameat(it->parentFd.get(), backup.constData(), it->parentFd.get(), it->final.constData());
        } else {
            ::renameat2(it->parentFd.get(), it->final.constData(), it->parentFd.get(), it->hidden.constData(),
                        RENAME_NOREPLACE);
        }
        it->placed = false;
    }
}

Expected<void> ImageChange::placeStaged() {
    for (Staged& s : staged_) {
        const unsigned flags = s.replace ? 0 : RENAME_NOREPLACE;
        if (::renameat2(s.parentFd.get(), s.hidden.constData(), s.parentFd.get(), s.final.constData(), flags) != 0) {
            const int why = errno;
            undoPlaced();
            // The plan no longer asks a later run to finish the change, but still names what
            // it staged, for a later run to remove should this one be killed now. The rename's
            // fault is the one to tell: a plan that cannot be written adds nothing to it.
            (void)note("undone", true);
            return Fault{QStringLiteral("%1: %2").arg(s.parent + u'/' + QFile::decodeName(s.final), errnoText(why))};
        }
        s.placed = true;
    }
    return {};
}

Expected<void> ImageChange::commit() {
    // What must not be put over something is checked first, and the files that are replaced are
    // kept under hidden names, so that a rename that fails midway can be undone.
    for (const Staged& s : staged_) HALVERD_TRY(checkStaged(s));
    // The folders get their owners and modes last, filled as they are.
    for (Staged& s : staged_)
        if (s.folder && (::fchown(s.folderFd.get(), s.uid, s.gid) != 0 || ::fchmod(s.folderFd.get(), s.mode) != 0))
            return Fault{QStringLiteral("%1/%2: %3").arg(s.parent, QFile::decodeName(s.final), errnoText(errno))};
    // Everything staged, and the plan that names it, is on disk before the plan says the commit
    // began and before the first rename puts any of it in place: after a crash, a later run
    // finishes a commit only with files that are whole.
    HALVERD_TRY(syncStaged());
    HALVERD_TRY(note("commit", true));
    HALVERD_TRY(placeStaged());
    committed_ = true;
    for (Staged& s : staged_) ::unlinkat(s.parentFd.get(), backupName(prefix_, s.final).constData(), 0);
    plan_ = UniqueFd();
    removeTreeAt(root_.fd(), prefix_, workDevice_, workInode_);
    work_ = UniqueFd();
    return {};
}

bool ImageChange::discard() {
    bool whole = true;
    for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
        if (it->placed) continue;
        if (it->folder)
            whole &= removeTreeAt(it->parentFd.get(), it->hidden, it->device, it->inode);
        else if (::unlinkat(it->parentFd.get(), it->hidden.constData(), 0) != 0 && errno != ENOENT)
            whole = false;
        ::unlinkat(it->parentFd.get(), backupName(prefix_, it->final).constData(), 0);
    }
    staged_.clear();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        auto [parentFd, last] = root_.openParent(it->inside);
        struct stat st;
        if (!parentFd.valid() || ::fstatat(parentFd.get(), last.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            parentFd.release();
            continue;
        }
        if (st.st_dev == it->device && st.st_ino == it->inode)
            whole &= ::unlinkat(parentFd.get(), last.constData(), AT_REMOVEDIR) == 0;
    }
    made_.clear();
    plan_ = UniqueFd();
    if (work_.valid()) whole &= removeTreeAt(root_.fd(), prefix_, workDevice_, workInode_);
    work_ = UniqueFd();
    return whole;
}

namespace {

// A step of a run's plan: a name staged hidden in a folder of the image, to go in place.
struct RecoveryStep {
    QString parent;
    QByteArray hidden, final;
    bool replace = false, folder = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool hasInode = false;
    QByteArray state;  // stateFields() of what the run made, "" when it noted none
};

// What a run's plan says: the steps it staged, the folders it made, and whether it was committing
// when it ended.
struct RecoveryPlan {
    std::vector<RecoveryStep> steps;
    std::vector<std::tuple<QString, dev_t, ino_t>> made;
    bool committing = false;
};

// Reads the plan of the run whose work folder is `name`; only names that run made are kept.
RecoveryPlan readRecoveryPlan(const QByteArray& bytes, const QByteArray& name) {
    RecoveryPlan recovery;
    std::vector<RecoveryStep>& steps = recovery.steps;
    auto& made = recovery.made;
    bool& committing = recovery.committing;
    for (const QByteArray& line : bytes.split('\n')) {
        const QList<QByteArray> f = line.split('\t');
        const QByteArray kind = f.value(0);
        if (kind == "commit") committing = true;
        if (kind == "undone") committing = false;
        if ((kind == "file" && f.size() == 5) || (kind == "folder-staged" && f.size() == 4)) {
            RecoveryStep s;
            s.parent = unfield(f[1]);
            s.hidden = unfield(f[2]).toUtf8();
            s.final = unfield(f[3]).toUtf8();
            s.folder = kind == "folder-staged";
            s.replace = kind == "file" && f[4] == "1";
            // Only names this run made: its prefix, in a folder of the image.
            if (s.hidden.startsWith(name + '.') && isPlainName(s.hidden) && isPlainName(s.final) &&
                !climbsOut(s.parent))
                steps.push_back(std::move(s));
        } else if (kind == "inode" && f.size() == 8) {
            // The state of the last step staged under that name (one name may be staged in
            // two folders: a user's file and home).
            for (auto it = steps.rbegin(); it != steps.rend(); ++it)
                if (it->hidden == unfield(f[1]).toUtf8()) {
                    it->device = dev_t(f[2].toULongLong());
                    it->inode = ino_t(f[3].toULongLong());
                    it->hasInode = true;
                    it->state = f.mid(2).join('\t');
                    break;
                }
        } else if (kind == "made" && f.size() == 4 && !climbsOut(unfield(f[1]))) {
            made.emplace_back(unfield(f[1]), dev_t(f[2].toULongLong()), ino_t(f[3].toULongLong()));
        } else if (kind == "folder" && f.size() == 2 && !climbsOut(unfield(f[1]))) {
            // Killed right after the folder was made: it is still empty, root's and 0700.
            made.emplace_back(unfield(f[1]), dev_t(0), ino_t(0));
        }
    }
    return recovery;
}

}  // namespace

namespace {

// Whether what a committing run staged under the step's hidden name is what it made and noted
// (`at` its state): an inode number alone may have been given again to another file.
bool isStagedAsNoted(int parent, const RecoveryStep& s, const struct stat& at) {
    if (!s.hasInode || at.st_dev != s.device || at.st_ino != s.inode) return false;
    if (s.folder) return S_ISDIR(at.st_mode) && stateFields(at, QByteArray()) == s.state;
    if (!S_ISREG(at.st_mode) || at.st_nlink != 1) return false;
    const FileRead file = readFileAt(parent, s.hidden, kAccountFileLimit);
    return file.bytes && stateFields(file.st, contentHash(*file.bytes)) == s.state;
}

// Finishes (when the run was committing) or removes one step of the run `name`; false when
// something stays that should have gone.
bool recoverStep(const ImageRoot& root, const QByteArray& name, const RecoveryStep& s, bool committing) {
    UniqueFd parent(root.open(s.parent, O_PATH | O_DIRECTORY));
    if (!parent.valid()) {
        parent.release();
        return true;
    }
    bool whole = true;
    struct stat at;
    const bool staged = ::fstatat(parent.get(), s.hidden.constData(), &at, AT_SYMLINK_NOFOLLOW) == 0;
    if (committing) {
        // Only what the run made and noted goes in place: anything else under its name stays.
        if (staged && (!isStagedAsNoted(parent.get(), s, at) ||
                       ::renameat2(parent.get(), s.hidden.constData(), parent.get(), s.final.constData(),
                                   s.replace ? 0 : RENAME_NOREPLACE) != 0))
            whole = false;
    } else if (staged && s.folder) {
        whole = s.hasInode ? removeTreeAt(parent.get(), s.hidden, s.device, s.inode)
                           : ::unlinkat(parent.get(), s.hidden.constData(), AT_REMOVEDIR) == 0;
    } else if (staged && S_ISREG(at.st_mode)) {
        whole = ::unlinkat(parent.get(), s.hidden.constData(), 0) == 0;
    }
    const QByteArray backup = backupName(name, s.final);
    if (::fstatat(parent.get(), backup.constData(), &at, AT_SYMLINK_NOFOLLOW) == 0)
        ::unlinkat(parent.get(), backup.constData(), 0);
    return whole;
}

// Removes the folders a run that did not commit made, where they are still the ones it made
// (or, not noted, still empty, root's and 0700).
void removeMadeFolders(const ImageRoot& root, const std::vector<std::tuple<QString, dev_t, ino_t>>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        auto [parent, last] = root.openParent(std::get<0>(*it));
        struct stat at;
        const bool unnoted = std::get<2>(*it) == 0;
        if (parent.valid() && ::fstatat(parent.get(), last.constData(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(at.st_mode) &&
            (unnoted ? at.st_uid == 0 && (at.st_mode & 07777) == 0700
                     : at.st_dev == std::get<1>(*it) && at.st_ino == std::get<2>(*it)))
            ::unlinkat(parent.get(), last.constData(), AT_REMOVEDIR);
        if (!parent.valid()) parent.release();
    }
}

// The names at the image root that begin as a run's work folder does.
Expected<std::vector<QByteArray>> leftoverNames(const ImageRoot& root) {
    const int listFd = ::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        const int why = errno;
        if (listFd >= 0) ::close(listFd);
        return Fault{QStringLiteral("%1: %2").arg(root.path(), errnoText(why))};
    }
    std::vector<QByteArray> leftovers;
    while (dirent* e = ::readdir(dir))
        if (std::strncmp(e->d_name, kRunPrefix, sizeof kRunPrefix - 1) == 0) leftovers.emplace_back(e->d_name);
    ::closedir(dir);
    return leftovers;
}

}  // namespace

Expected<void> ImageChange::recover(const ImageRoot& root) {
    const std::vector<QByteArray> leftovers = HALVERD_TRY(leftoverNames(root));
    bool whole = true;
    for (const QByteArray& name : leftovers) {
        // Ours: a folder of root's that no one else may read.
        struct stat st;
        UniqueFd work(::openat(root.fd(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!work.valid() || ::fstat(work.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0700) continue;
        const FileRead plan = readFileAt(work.get(), "plan", kSettingsFileLimit);
        if (!plan.bytes) {
            // Killed before its plan was made, a work folder is empty; a folder that holds
            // something without a plan is no work folder of ours, whatever its name.
            if (plan.absent) ::unlinkat(root.fd(), name.constData(), AT_REMOVEDIR);
            continue;
        }
        // The plan is the one the run made: root's, no one else's to read, with no other name.
        if (plan.st.st_uid != 0 || (plan.st.st_mode & 077) != 0 || plan.st.st_nlink != 1) continue;
        const RecoveryPlan recovery = readRecoveryPlan(*plan.bytes, name);
        for (const RecoveryStep& s : recovery.steps) whole &= recoverStep(root, name, s, recovery.committing);
        if (!recovery.committing) removeMadeFolders(root, recovery.made);
        whole &= removeTreeAt(root.fd(), name, st.st_dev, st.st_ino);
    }
    if (!whole) return Fault{detailText("the leftovers of an earlier run cannot be removed")};
    return {};
}

}  // namespace halverd::accounts
