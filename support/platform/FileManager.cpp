#include "support/platform/FileManager.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halverd::FileManager {

bool isReadableFileAtPath(const QString& path) {
    QFileInfo info(path);
    return info.isFile() && info.isReadable();
}

std::optional<QByteArray> contentsAtPath(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error,
                         std::optional<QFileDevice::Permissions> permissions) {
    QSaveFile file(path);
    auto fail = [&](const QString& reason) {
        file.cancelWriting();
        if (error) *error = reason;
        return false;
    };
    // Unbuffered, so that a short or failed write shows at write() itself: QSaveFile's commit()
    // does not report a failure of its own final flush (a full disk, a file-size limit) and
    // would rename a cut-off file over the old one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return fail(file.errorString());
    if (permissions && !file.setPermissions(*permissions))
        return fail(file.errorString());
    if (file.write(bytes) != bytes.size()) return fail(file.errorString());
    // commit() syncs too, but ignores a failed sync; a failed one must keep the old file.
    if (::fsync(file.handle()) != 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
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
