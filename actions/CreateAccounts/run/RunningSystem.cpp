#include "actions/CreateAccounts/run/RunningSystem.h"

#include <QFile>

namespace halverd::accounts {

namespace {

QString& runningRoot() {
    static QString folder;
    return folder;
}

}  // namespace

void setRunningSystemRoot(const QString& folder) { runningRoot() = folder; }

bool isRunningSystemRoot(const struct stat& folder) {
    struct stat system;
    const QByteArray root = runningRoot().isEmpty() ? QByteArray("/") : QFile::encodeName(runningRoot());
    // The running system's root cannot be looked at: every image is taken for it, so that none
    // is changed.
    if (::stat(root.constData(), &system) != 0) return true;
    return folder.st_dev == system.st_dev && folder.st_ino == system.st_ino;
}

bool isRunningSystemRoot(const QString& folder) {
    struct stat st;
    return ::stat(QFile::encodeName(folder).constData(), &st) == 0 && isRunningSystemRoot(st);
}

}  // namespace halverd::accounts
