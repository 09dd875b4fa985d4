#include "core/FileManager.h"

#include "support/Files.h"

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

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

using namespace halverd;

namespace {

using halverd::testing::readFile;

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
        QStringList left =
            QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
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
    if (root) {
        ASSERT_EQ(::chown(native("doc").constData(), 4321, 4322), 0);
    }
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
    ASSERT_TRUE(ok(error, FileManager::createFileExclusively(path("new"), "first", 0600, &existed)))
        << error.toStdString();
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

// In a sticky folder that everyone may write, an entry of another user is neither followed nor
// replaced: root writing to a name there must not be steered onto another file.
TEST_F(FileManagerWrite, AnEntryOfAnotherUserInASharedFolderIsNeitherFollowedNorReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving entries to another user needs root";
    constexpr uid_t kOther = 4321;
    ASSERT_TRUE(QDir().mkpath(path("shared")) && QDir().mkpath(path("elsewhere")));
    ASSERT_EQ(::chmod(native("shared").constData(), 01777), 0);
    const QString victim = path("elsewhere/victim");
    auto reset = [&] {
        QDir(path("shared")).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(path("shared")));
        ASSERT_EQ(::chmod(native("shared").constData(), 01777), 0);
        QFile::remove(victim);
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("victim");
    };
    auto link = [&](const QString& target, const char* name, uid_t owner) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), native(name).constData()), 0);
        ASSERT_EQ(::lchown(native(name).constData(), owner, owner), 0);
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* written;  // the path written
        bool refused;
        const char* says;
    };
    const Case cases[] = {
        {"a link of another user", [&] { link(victim, "shared/out", kOther); }, "shared/out", true, "is not followed"},
        {"a dangling link of another user",
         [&] {
             QFile::remove(victim);
             link(victim, "shared/out", kOther);
         },
         "shared/out", true, "is not followed"},
        {"a folder link of another user", [&] { link(path("elsewhere"), "shared/folder", kOther); },
         "shared/folder/victim", true, "is not followed"},
        {"a file of another user",
         [&] {
             QFile f(path("shared/out"));
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("theirs");
             f.close();
             ASSERT_EQ(::chown(native("shared/out").constData(), kOther, kOther), 0);
         },
         "shared/out", true, "neither replaced nor written to"},
        {"a link of the user writing", [&] { link(victim, "shared/out", 0); }, "shared/out", false, ""},
        {"a link of the folder's owner",
         [&] {
             ASSERT_EQ(::chown(native("shared").constData(), kOther, kOther), 0);
             link(victim, "shared/out", kOther);
         },
         "shared/out", false, ""},
    };
    for (const Case& c : cases) {
        reset();
        c.make();
        const QByteArray before = readFile(path(c.written));
        QString error;
        const bool written = ok(error, FileManager::writeFileAtomically(path(c.written), "new"));
        EXPECT_EQ(written, !c.refused) << c.name << ": " << error.toStdString();
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.says))) << c.name << ": " << error.toStdString();
        if (c.refused) {
            // Nor is it appended to (a trace file).
            const Expected<int> appending = FileManager::openForAppending(path(c.written), 0600);
            EXPECT_FALSE(appending) << c.name;
            if (appending) ::close(*appending);
            EXPECT_EQ(readFile(path(c.written)), before) << c.name;
            EXPECT_EQ(QDir(path("elsewhere")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                      QFileInfo::exists(victim) ? QStringList{"victim"} : QStringList())
                << c.name;
        } else {
            EXPECT_EQ(readFile(victim), "new") << c.name;
        }
    }
    // An exclusive creation through a folder link of another user is refused as well.
    reset();
    link(path("elsewhere"), "shared/folder", kOther);
    QString error;
    EXPECT_FALSE(ok(error, FileManager::createFileExclusively(path("shared/folder/new"), "x")));
    EXPECT_TRUE(error.contains("is not followed")) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("elsewhere/new")));
}

TEST_F(FileManagerWrite, AWriteWithAModeForEveryFileNeverLeavesTheOldModeOnTheNewBytes) {
    const QString file = path("doc");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    ASSERT_EQ(::chmod(native("doc").constData(), 0644), 0);
    // Failed at its last step, the old file keeps its bytes and its mode.
    FileManager::setWriteFaultHook(
        [](FileManager::WriteStep step) { return step == FileManager::WriteStep::Rename ? EIO : 0; });
    QString error;
    EXPECT_FALSE(ok(error, FileManager::writeFileAtomicallyWithMode(file, "secret", 0600)));
    FileManager::setWriteFaultHook({});
    EXPECT_EQ(readFile(file), "old");
    EXPECT_EQ(statusOf(file).st_mode & 07777, 0644u);
    ASSERT_TRUE(ok(error, FileManager::writeFileAtomicallyWithMode(file, "secret", 0600))) << error.toStdString();
    EXPECT_EQ(readFile(file), "secret");
    EXPECT_EQ(statusOf(file).st_mode & 07777, 0600u);
    EXPECT_EQ(leftovers({"doc"}), QStringList());
}

// A regular file put in a pipe's place between the look and the open would be written over from
// its start: the write is refused and the file stays whole.
TEST_F(FileManagerWrite, APipeReplacedByAFileBeforeItIsOpenedIsNotWrittenTo) {
    ASSERT_EQ(::mkfifo(native("pipe").constData(), 0600), 0);
    {
        QFile f(path("file"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("a longer old text");
    }
    FileManager::setWriteFaultHook([this](FileManager::WriteStep step) {
        if (step == FileManager::WriteStep::Open) ::rename(native("file").constData(), native("pipe").constData());
        return 0;
    });
    QString error;
    EXPECT_FALSE(ok(error, FileManager::writeFileAtomically(path("pipe"), "new")));
    FileManager::setWriteFaultHook({});
    EXPECT_TRUE(error.contains("replaced")) << error.toStdString();
    EXPECT_EQ(readFile(path("pipe")), "a longer old text");
}

// A write that a termination signal ends part-way leaves no temporary file, and the program ends
// by the signal as it would have.
TEST_F(FileManagerWrite, AWriteEndedByASignalLeavesNoTemporaryFile) {
    {
        QFile f(path("doc"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        EXPECT_EXIT(
            {
                FileManager::removeTemporaryFilesOnTermination();
                FileManager::setWriteFaultHook([signal](FileManager::WriteStep step) {
                    if (step == FileManager::WriteStep::Write) ::raise(signal);
                    return 0;
                });
                (void)FileManager::writeFileAtomically(path("doc"), "new");
                std::_Exit(0);
            },
            ::testing::KilledBySignal(signal), "");
        EXPECT_EQ(readFile(path("doc")), "old");
        EXPECT_EQ(leftovers({"doc"}), QStringList()) << "signal " << signal;
    }
}

namespace {

// Bytes that differ from one place to the next, so that a part read twice or left out shows.
QByteArray pattern(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

class FileManagerRead : public FileManagerWrite {};

}  // namespace

TEST_F(FileManagerRead, AFileIsReadWholeWhateverSizeItReports) {
    // Regular files, at the sizes around the first block of a file whose size tells nothing.
    for (qsizetype size : {0, 1, 65535, 65536, 65537, 300000}) {
        const QByteArray bytes = pattern(size);
        halverd::testing::writeFile(path("file"), bytes);
        EXPECT_EQ(FileManager::contentsAtPath(path("file")), bytes) << size;
    }
    // A named pipe reports no size and is read to its end: what a writer sends, in blocks, past
    // the first block.
    ASSERT_EQ(::mkfifo(native("pipe").constData(), 0600), 0);
    const QByteArray sent = pattern(200000);
    std::thread writer([&] {
        const int fd = ::open(native("pipe").constData(), O_WRONLY);
        for (qsizetype at = 0; fd >= 0 && at < sent.size(); at += 4096)
            FileManager::writeAll(fd, sent.constData() + at, std::min<qsizetype>(4096, sent.size() - at));
        if (fd >= 0) ::close(fd);
    });
    const std::optional<QByteArray> received = FileManager::contentsAtPath(path("pipe"));
    writer.join();
    EXPECT_EQ(received, sent);
    // A file of the system's that reports no size.
    QFile cmdline(QStringLiteral("/proc/self/cmdline"));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    const QByteArray expected = cmdline.readAll();
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(FileManager::contentsAtPath(QStringLiteral("/proc/self/cmdline")), expected);
    // An open descriptor part-way through a file: the rest of it.
    const QByteArray bytes = pattern(70000);
    halverd::testing::writeFile(path("file"), bytes);
    const int fd = ::open(native("file").constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
    EXPECT_EQ(FileManager::contentsOfDescriptor(fd), bytes.mid(1000));
    ::close(fd);

    EXPECT_EQ(FileManager::contentsAtPath(path("missing")), std::nullopt);
    QDir().mkpath(path("folder"));
    EXPECT_EQ(FileManager::contentsAtPath(path("folder")), std::nullopt);
}

// What cannot be read says why, so that a caller need not look at the path before.
TEST_F(FileManagerRead, WhatCannotBeReadSaysWhy) {
    QDir().mkpath(path("folder"));
    halverd::testing::writeFile(path("file"), "text");
    const struct {
        const char* name;
        int error;
    } cases[] = {{"missing", ENOENT}, {"folder", EISDIR}, {"file/below", ENOTDIR}};
    for (const auto& c : cases) {
        int error = 0;
        EXPECT_EQ(FileManager::contentsAtPath(path(c.name), &error), std::nullopt) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    int untouched = -1;
    EXPECT_EQ(FileManager::contentsAtPath(path("file"), &untouched), QByteArray("text"));
    EXPECT_EQ(untouched, -1);
}

// Only a regular file, or a link to one, is read; a named pipe is never waited on (this read
// would hang for want of a writer).
TEST_F(FileManagerRead, OnlyARegularFileIsReadWhereOneIsAskedFor) {
    halverd::testing::writeFile(path("file"), "definition");
    ASSERT_EQ(::symlink("file", native("link").constData()), 0);
    ASSERT_EQ(::symlink("missing", native("dangling").constData()), 0);
    ASSERT_EQ(::mkfifo(native("pipe").constData(), 0600), 0);
    QDir().mkpath(path("folder"));
    const struct {
        const char* name;
        std::optional<QByteArray> contents;
    } cases[] = {{"file", QByteArray("definition")}, {"link", QByteArray("definition")},
                 {"dangling", std::nullopt},         {"pipe", std::nullopt},
                 {"folder", std::nullopt},           {"missing", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(FileManager::contentsOfRegularFileAtPath(path(c.name)), c.contents) << c.name;
}
