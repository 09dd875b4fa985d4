#include "core/FileManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace halverd;

namespace {

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Whether the result succeeded; its fault's text, or nothing, in `error`.
bool ok(QString& error, const Expected<void>& result) {
    error = result ? QString() : result.faultText();
    return bool(result);
}

struct stat statusOf(const QString& path) {
    struct stat status {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status;
}

class FileManagerWrite : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }
    QByteArray native(const char* name) const { return QFile::encodeName(path(name)); }
    // What is left in the folder besides the given names: no temporary file may stay.
    QStringList leftovers(const QStringList& expected) const {
        QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& name : expected) left.removeAll(name);
        return left;
    }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(FileManagerWrite, ARegularFileIsReplacedKeepingItsOwnerAndMode) {
    const QString file = path("doc");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
    f.close();
    ASSERT_EQ(::chmod(native("doc").constData(), 0640), 0);
    // As root, a file of another user stays theirs (a root `set` on someone's workflow).
    const bool root = ::geteuid() == 0;
    if (root) { ASSERT_EQ(::chown(native("doc").constData(), 4321, 4322), 0); }
    const ino_t before = statusOf(file).st_ino;

    QString error;
    ASSERT_TRUE(ok(error, FileManager::writeFileAtomically(file, "new", 0600))) << error.toStdString();
    EXPECT_EQ(readFile(file), "new");
    const struct stat after = statusOf(file);
    EXPECT_NE(after.st_ino, before) << "replaced by a rename, not rewritten in place";
    EXPECT_EQ(after.st_mode & 07777, 0640u) << "the mode for a new file does not apply to one replaced";
    if (root) {
        EXPECT_EQ(after.st_uid, 4321u);
        EXPECT_EQ(after.st_gid, 4322u);
    }
    ASSERT_TRUE(ok(error, FileManager::writeFileAtomically(path("fresh"), "x", 0600)));
    EXPECT_EQ(statusOf(path("fresh")).st_mode & 07777, 0600u);
    EXPECT_EQ(leftovers({"doc", "fresh"}), QStringList());
}

TEST_F(FileManagerWrite, ALinkToAFileReplacesTheTargetAndStays) {
    QDir().mkpath(path("real"));
    QFile f(path("real/doc"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
    f.close();
    ASSERT_EQ(::symlink("real/doc", native("link").constData()), 0);
    QString error;
    ASSERT_TRUE(ok(error, FileManager::writeFileAtomically(path("link"), "new"))) << error.toStdString();
    EXPECT_TRUE(S_ISLNK(statusOf(path("link")).st_mode));
    EXPECT_EQ(readFile(path("real/doc")), "new");
    EXPECT_EQ(QDir(path("real")).entryList(QDir::Files | QDir::Hidden), QStringList{"doc"});
}

TEST_F(FileManagerWrite, DevicesPipesAndSocketsAreWrittenStraightThroughAndFoldersRefused) {
    QString error;
    // A named pipe: its reader gets the bytes, and it stays a pipe.
    ASSERT_EQ(::mkfifo(native("pipe").constData(), 0600), 0);
    const int reader = ::open(native("pipe").constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(ok(error, FileManager::writeFileAtomically(path("pipe"), "through the pipe"))) << error.toStdString();
    char buffer[64] = {};
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 16);
    EXPECT_STREQ(buffer, "through the pipe");
    ::close(reader);
    EXPECT_TRUE(S_ISFIFO(statusOf(path("pipe")).st_mode));

    // A listening socket: the bytes arrive on the connection.
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, native("socket").constData(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    ASSERT_TRUE(ok(error, FileManager::writeFileAtomically(path("socket"), "over the socket"))) << error.toStdString();
    const int connection = ::accept(server, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(::read(connection, buffer, sizeof buffer), 15);
    EXPECT_STREQ(buffer, "over the socket");
    ::close(connection);
    ::close(server);
    EXPECT_TRUE(S_ISSOCK(statusOf(path("socket")).st_mode));

    if (::geteuid() == 0) {
        // Device nodes of the test's own: a sink, and one that is always full.
        ASSERT_EQ(::mknod(native("null").constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
        ASSERT_TRUE(ok(error, FileManager::writeFileAtomically(path("null"), "gone"))) << error.toStdString();
        EXPECT_TRUE(S_ISCHR(statusOf(path("null")).st_mode));
        ASSERT_EQ(::mknod(native("full").constData(), S_IFCHR | 0666, makedev(1, 7)), 0);
        EXPECT_FALSE(ok(error, FileManager::writeFileAtomically(path("full"), "too much")));
        EXPECT_EQ(error, QString::fromLocal8Bit(std::strerror(ENOSPC)));
        EXPECT_TRUE(S_ISCHR(statusOf(path("full")).st_mode));
        ASSERT_EQ(::mknod(native("disk").constData(), S_IFBLK | 0600, makedev(7, 200)), 0);
        EXPECT_FALSE(ok(error, FileManager::writeFileAtomically(path("disk"), "x")));
        EXPECT_TRUE(error.contains("block device")) << error.toStdString();
        EXPECT_TRUE(S_ISBLK(statusOf(path("disk")).st_mode));
    }

    QDir().mkpath(path("folder"));
    EXPECT_FALSE(ok(error, FileManager::writeFileAtomically(path("folder"), "x")));
    EXPECT_EQ(error, "is a folder");
    EXPECT_TRUE(QFileInfo(path("folder")).isDir());
    EXPECT_EQ(leftovers({"pipe", "socket", "null", "full", "disk", "folder"}), QStringList());
}

TEST_F(FileManagerWrite, AnExclusiveCreationNeverReplacesAFileThatIsThere) {
    QString error;
    bool existed = true;
    ASSERT_TRUE(ok(error, FileManager::createFileExclusively(path("new"), "first", 0600, &existed))) << error.toStdString();
    EXPECT_FALSE(existed);
    EXPECT_EQ(statusOf(path("new")).st_mode & 07777, 0600u);
    EXPECT_FALSE(ok(error, FileManager::createFileExclusively(path("new"), "second", 0600, &existed)));
    EXPECT_TRUE(existed);
    EXPECT_EQ(error, "already exists");
    EXPECT_EQ(readFile(path("new")), "first");
    // A dangling link is a name already taken as well.
    ASSERT_EQ(::symlink("nowhere", native("dangling").constData()), 0);
    EXPECT_FALSE(ok(error, FileManager::createFileExclusively(path("dangling"), "x", 0600, &existed)));
    EXPECT_TRUE(existed);
    EXPECT_FALSE(QFileInfo::exists(path("nowhere")));
    EXPECT_EQ(leftovers({"new", "dangling"}), QStringList());
}

TEST_F(FileManagerWrite, AStreamedWriteThatFailsPartWayNamesTheCauseAndKeepsTheOldFile) {
    const QString target = path("out");
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    // The first block goes through; the disk is full at the second.
    int writes = 0;
    FileManager::setWriteFaultHook([&](FileManager::WriteStep step) {
        return step == FileManager::WriteStep::Write && ++writes == 2 ? ENOSPC : 0;
    });
    QString error;
    EXPECT_FALSE(ok(error, FileManager::writeFileAtomically(target, [](QIODevice& device) -> Expected<void> {
        for (const char* block : {"first block", "second block"})
            if (device.write(block) < 0) return Fault{device.errorString()};
        return {};
    })));
    FileManager::setWriteFaultHook({});
    EXPECT_EQ(error, QString::fromLocal8Bit(std::strerror(ENOSPC)));
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(leftovers({"out"}), QStringList());
}
