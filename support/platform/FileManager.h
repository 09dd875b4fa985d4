#pragma once
// The file manager: the few file operations the system's code uses.

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <QStringList>

#include <optional>

namespace halverd::FileManager {

// Whether the file at the path exists, is a regular file and can be read by this process.
bool isReadableFileAtPath(const QString& path);

// The whole contents of the file, or nothing when it cannot be read.
std::optional<QByteArray> contentsAtPath(const QString& path);

// Writes the bytes atomically: a temporary file in the same folder, flushed to disk, then renamed
// over the path. On any failure the old file stays whole, the temporary file is removed, and
// `error` (when given) receives a one-line reason. Without `permissions` the file gets the
// default mode of a new file.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error = nullptr,
                         std::optional<QFileDevice::Permissions> permissions = std::nullopt);

}  // namespace halverd::FileManager

namespace halverd::FileManager {

// Every file and folder below the folder, at any depth, as paths relative to it, in the order in
// which the listing meets them (not sorted). Hidden entries are included. Symbolic links are
// listed but folders are not entered through them, so a link loop cannot trap the listing; a
// folder that cannot be read is listed but not entered. A missing or unreadable folder gives an
// empty list.
QStringList subpathsOfDirectoryAtPath(const QString& path);

}  // namespace halverd::FileManager
