#include "actions/CreateAccounts/run/ImageRoot.h"

#include "core/FileManager.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halverd::accounts {

namespace {

bool isInside(const QString& root, const QString& path) {
    return path == root || path.startsWith(root + u'/') || root == u"/";
}

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

std::function<QString(const QString&)>& detailTextSource() {
    static std::function<QString(const QString&)> source;
    return source;
}

}  // namespace

void setDetailTextSource(std::function<QString(const QString& english)> source) { detailTextSource() = std::move(source); }

QString detailText(const char* english) {
    const QString key = QString::fromUtf8(english);
    return detailTextSource() ? detailTextSource()(key) : key;
}

ImageRoot::ImageRoot(QString path) : given_(std::move(path)) {
    const QFileInfo info(given_);
    if (!given_.isEmpty() && info.isDir()) canonical_ = info.canonicalFilePath();
}

std::optional<QString> ImageRoot::resolve(const QString& inside, bool finalLink) const {
    if (canonical_.isEmpty()) return std::nullopt;
    const QStringList parts = inside.split(u'/', Qt::SkipEmptyParts);
    if (parts.contains(QStringLiteral(".."))) return std::nullopt;
    // The deepest part that exists decides where the rest goes; a link on the way is followed
    // as this machine follows it (as the account tools will), and must stay in the root.
    QString existing = canonical_;
    qsizetype used = 0;
    for (const QString& part : parts) {
        if (part == u".") {
            ++used;
            continue;
        }
        const QString next = existing + u'/' + part;
        struct stat st;
        if (::lstat(QFile::encodeName(next).constData(), &st) != 0) break;
        if (S_ISLNK(st.st_mode)) {
            if (!finalLink && used + 1 == parts.size()) return std::nullopt;
            const QString target = QFileInfo(next).canonicalFilePath();
            if (target.isEmpty() || !isInside(canonical_, target)) return std::nullopt;  // dangling or outside
            existing = target;
        } else {
            existing = next;
        }
        ++used;
    }
    QString result = existing;
    for (qsizetype i = used; i < parts.size(); ++i)
        if (parts[i] != u".") result += u'/' + parts[i];
    return result;
}

std::map<QString, QString> ImageRoot::settings(const QString& inside, QChar separator) const {
    std::map<QString, QString> values;
    const std::optional<QString> path = resolve(inside);
    if (!path) return values;
    const std::optional<QByteArray> bytes = FileManager::contentsAtPath(*path);
    if (!bytes) return values;
    for (const QByteArray& raw : bytes->split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        qsizetype at = separator.isSpace() ? line.indexOf(QRegularExpression(QStringLiteral("\\s"))) : line.indexOf(separator);
        if (at <= 0) continue;
        QString value = line.mid(at + 1).trimmed();
        if (value.size() >= 2 && (value.startsWith(u'"') && value.endsWith(u'"'))) value = value.mid(1, value.size() - 2);
        values[line.left(at).trimmed()] = value;
    }
    return values;
}

QStringList ImageRoot::names(const QString& inside) const {
    QStringList result;
    const std::optional<QString> path = resolve(inside);
    const std::optional<QByteArray> bytes = path ? FileManager::contentsAtPath(*path) : std::nullopt;
    if (!bytes) return result;
    for (const QByteArray& line : bytes->split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) result.append(QString::fromUtf8(line.left(colon)));
    }
    return result;
}

std::optional<QStringList> ImageRoot::entry(const QString& inside, const QString& name) const {
    const std::optional<QString> path = resolve(inside);
    const std::optional<QByteArray> bytes = path ? FileManager::contentsAtPath(*path) : std::nullopt;
    if (!bytes) return std::nullopt;
    const QByteArray prefix = name.toUtf8() + ':';
    for (const QByteArray& line : bytes->split('\n'))
        if (line.startsWith(prefix)) return QString::fromUtf8(line).split(u':');
    return std::nullopt;
}

// --- ImageLock ---------------------------------------------------------------------------------

ImageLock::ImageLock(const ImageRoot& root, QString* error) {
    const std::optional<QString> etc = root.resolve(QStringLiteral("etc"));
    if (!etc) {
        if (error) *error = detailText("etc leads out of the image root");
        return;
    }
    const int fd = ::open(QFile::encodeName(*etc).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errnoText();
        return;
    }
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (error) *error = detailText("it cannot be locked: %1").arg(errnoText());
        ::close(fd);
        return;
    }
    fd_ = fd;
}

ImageLock::~ImageLock() {
    if (fd_ >= 0) ::close(fd_);
}

// --- Snapshot ---------------------------------------------------------------------------------

void Snapshot::keep(const QString& path) {
    for (const Kept& k : kept_)
        if (k.path == path) return;
    Kept k;
    k.path = path;
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (std::optional<QByteArray> bytes = FileManager::contentsAtPath(path)) {
            k.existed = true;
            k.bytes = std::move(*bytes);
            k.mode = st.st_mode & 07777;
            k.uid = st.st_uid;
            k.gid = st.st_gid;
        }
    }
    kept_.push_back(std::move(k));
}

void Snapshot::keepTree(const QString& path) {
    QString top;
    for (QString at = QDir::cleanPath(path); !QFileInfo::exists(at) && !QFileInfo(at).isSymLink();
         at = QFileInfo(at).path())
        top = at;
    if (top.isEmpty()) return;
    for (const Kept& k : kept_)
        if (k.path == top) return;
    Kept k;
    k.path = top;
    k.tree = true;
    kept_.push_back(std::move(k));
}

bool Snapshot::restore() {
    bool whole = true;
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        const QByteArray name = QFile::encodeName(it->path);
        if (it->tree) {
            if (QFileInfo(it->path).isDir() && !QFileInfo(it->path).isSymLink()) whole &= QDir(it->path).removeRecursively();
            else if (QFileInfo(it->path).isSymLink() || QFileInfo::exists(it->path)) whole &= ::unlink(name.constData()) == 0;
        } else if (it->existed) {
            QString error;
            whole &= writeFileOwned(it->path, it->bytes, it->mode, it->uid, it->gid, &error);
        } else if (::unlink(name.constData()) != 0 && errno != ENOENT) {
            whole = false;
        }
    }
    kept_.clear();
    return whole;
}

bool writeFileOwned(const QString& path, const QByteArray& bytes, mode_t mode, uid_t uid, gid_t gid,
                    QString* error) {
    if (Expected<void> written = FileManager::writeFileAtomically(path, bytes, unsigned(mode)); !written) {
        if (error) *error = written.faultText();
        return false;
    }
    const QByteArray name = QFile::encodeName(path);
    // The file was renamed into place: it is a regular file, not a link.
    if (::lchown(name.constData(), uid, gid) != 0 || ::chmod(name.constData(), mode) != 0) {
        if (error) *error = errnoText();
        return false;
    }
    return true;
}

bool makeFolders(const QString& path, mode_t mode, QString* error) {
    if (QFileInfo(path).isDir()) return true;
    if (!makeFolders(QFileInfo(path).path(), 0755, error)) return false;
    if (::mkdir(QFile::encodeName(path).constData(), mode) != 0 && errno != EEXIST) {
        if (error) *error = QStringLiteral("%1: %2").arg(path, errnoText());
        return false;
    }
    ::chmod(QFile::encodeName(path).constData(), mode);
    return true;
}

}  // namespace halverd::accounts
