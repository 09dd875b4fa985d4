#pragma once
// Files and folders in a test's own temp folder: whole-file reads and writes, and what a folder
// holds.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace halverd::testing {

// The file's bytes; `whenMissing` when it cannot be read (so a test can tell a missing file from
// an empty one).
inline QByteArray readFile(const QString& path, const QByteArray& whenMissing = {}) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : whenMissing;
}

// Writes the bytes as the whole file, making its folder first; a file that cannot be opened fails
// the test.
inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// The names of every entry in the folder, hidden ones too, in name order.
inline QStringList folderEntries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace halverd::testing
