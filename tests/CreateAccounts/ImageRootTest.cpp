// Paths inside an image root: links are followed as the image follows them and never lead out
// of it; files are read only when they are regular and small enough; and a change made beside
// what it replaces is put in place, thrown away, or finished or removed by a later run.
#include "actions/CreateAccounts/run/ImageRoot.h"

#include "support/Files.h"
#include "support/QtPrinting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

namespace halverd::accounts {
namespace {

using testing::folderEntries;
using testing::readFile;
using testing::writeFile;

// The fault of a result; "" when it has none.
template <typename T>
QString faultTextOf(const Expected<T>& result) {
    return result ? QString() : result.faultText();
}

// A result that has its value; else the failure says its fault.
template <typename T>
::testing::AssertionResult done(const Expected<T>& result) {
    if (result) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.faultText().toStdString();
}

TEST(ImageRoot, LinksAreFollowedInsideTheImage) {
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath() + "/root";
    const QString outside = QDir(dir.path()).canonicalPath() + "/outside";
    writeFile(root + "/usr/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    writeFile(root + "/var/home/passwd", "inside\n");
    writeFile(outside + "/passwd", "outside\n");
    QFile::link("usr/etc", root + "/etc");             // relative, inside
    QFile::link("/var/home", root + "/home");          // absolute: the image's own /var/home
    QFile::link(outside, root + "/elsewhere");         // this machine's folder: not the image's
    QFile::link("../../../../outside", root + "/up");  // climbs: stops at the image's root
    QFile::link("usr/etc/passwd", root + "/passwd-link");

    const ImageRoot image(root);
    ASSERT_TRUE(image.exists());
    EXPECT_EQ(image.read("etc/passwd", kSettingsFileLimit).bytes, QByteArray("root:x:0:0::/root:/bin/sh\n"));
    EXPECT_EQ(image.read("/home/passwd", kSettingsFileLimit).bytes, QByteArray("inside\n"));
    EXPECT_TRUE(image.read("elsewhere/passwd", kSettingsFileLimit).absent);
    EXPECT_TRUE(image.read("up/passwd", kSettingsFileLimit).absent);
    EXPECT_TRUE(image.read("etc/../../outside/passwd", kSettingsFileLimit).absent);
    // The last part of a file that is read is never a link.
    const FileRead link = image.read("passwd-link", kSettingsFileLimit);
    EXPECT_FALSE(link.bytes);
    EXPECT_FALSE(link.absent);
    EXPECT_EQ(image.names("etc/passwd"), QStringList{"root"});
    EXPECT_FALSE(ImageRoot(root + "/missing").exists());
}

TEST(ImageRoot, OnlySmallRegularFilesAreRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "device nodes are made only by root";
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("etc"));
    const QByteArray etc = QFile::encodeName(dir.filePath("etc"));
    ASSERT_EQ(::mkfifo(etc + "/fifo", 0600), 0);
    ASSERT_EQ(::mknod(etc + "/zero", S_IFCHR | 0600, makedev(1, 5)), 0);
    ASSERT_EQ(::mkdir(etc + "/folder", 0700), 0);
    // Sparse: a size far beyond the limit, and no blocks to read.
    const int fd = ::open(etc + "/large", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kAccountFileLimit + 1), 0);
    ::close(fd);
    const ImageRoot image(dir.path());
    for (const char* name : {"fifo", "zero", "folder", "large"}) {
        SCOPED_TRACE(name);
        const FileRead file = image.read(QStringLiteral("etc/") + name, kAccountFileLimit);
        EXPECT_FALSE(file.bytes);
        EXPECT_FALSE(file.absent);
        EXPECT_FALSE(file.why.isEmpty());
    }
    EXPECT_TRUE(image.read("etc/large", kAccountFileLimit).why.contains("larger than"));
}

TEST(ImageLock, TheHolderIsTheProcessOfTheFilesWriteLock) {
    const QByteArray locks =
        "1: POSIX  ADVISORY  WRITE 700 fe:00:42 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 800 fe:00:4242 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 900 103:02:42 0 EOF\n"
        "3: -> FLOCK  ADVISORY  WRITE 901 fe:00:42 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 1000 fe:00:42 0 EOF\n";
    EXPECT_EQ(accounts::lockHolderIn(locks, makedev(0xfe, 0), 42), std::optional<pid_t>(1000));
    EXPECT_EQ(accounts::lockHolderIn(locks, makedev(0x103, 2), 42), std::optional<pid_t>(900));
    EXPECT_EQ(accounts::lockHolderIn(locks, makedev(0xfe, 0), 43), std::nullopt);
    EXPECT_EQ(accounts::lockHolderIn("4: FLOCK  ADVISORY  WRITE -1 fe:00:42 0 EOF\n", makedev(0xfe, 0), 42),
              std::nullopt);
}

TEST(ImageRoot, SettingsFilesOfBothKinds) {
    QTemporaryDir dir;
    writeFile(dir.filePath("etc/login.defs"), "# comment\nENCRYPT_METHOD   SHA512\nUID_MIN\t1000\n\n");
    writeFile(dir.filePath("etc/default/useradd"), "SHELL=/bin/zsh\n# HOME=/srv\nSKEL=\"/etc/skel2\"\n");
    const ImageRoot image(dir.path());
    const auto defs = image.settings("etc/login.defs", u' ');
    EXPECT_EQ(defs.at("ENCRYPT_METHOD"), "SHA512");
    EXPECT_EQ(defs.at("UID_MIN"), "1000");
    const auto defaults = image.settings("etc/default/useradd", u'=');
    EXPECT_EQ(defaults.at("SHELL"), "/bin/zsh");
    EXPECT_EQ(defaults.at("SKEL"), "/etc/skel2");
    EXPECT_EQ(defaults.count("HOME"), 0u);
}

class ImageChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = QDir(dir.path()).canonicalPath();
        writeFile(root + "/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
        QDir().mkpath(root + "/home");
    }
    // Stages a new passwd, a folder that must be made, a file in it, and a home.
    void stage(ImageChange& change) {
        ASSERT_TRUE(done(change.begin()));
        ASSERT_TRUE(done(change.stageFile("etc/passwd", "new\n", 0644, 0, 0, true)));
        ASSERT_TRUE(done(change.makeFolders("var/lib/users", 0700)));
        ASSERT_TRUE(done(change.stageFile("var/lib/users/jane", "user\n", 0600, 0, 0, true)));
        const Expected<UniqueFd> home = change.stageFolder("home/jane", 0755, 1001, 1001);
        ASSERT_TRUE(done(home));
        ASSERT_TRUE(home->valid());
        ASSERT_TRUE(done(writeNewFileAt(home->get(), ".profile", "x\n", 0644, 1001, 1001)));
    }
    QTemporaryDir dir;
    QString root;
};

TEST_F(ImageChangeTest, NothingIsSeenBeforeTheCommitAndAllAfterIt) {
    const ImageRoot image(root);
    ImageChange change(image);
    stage(change);
    EXPECT_EQ(readFile(root + "/etc/passwd"), "root:x:0:0::/root:/bin/sh\n");
    EXPECT_FALSE(QFileInfo::exists(root + "/home/jane"));
    ASSERT_TRUE(done(change.commit()));
    EXPECT_EQ(readFile(root + "/etc/passwd"), "new\n");
    EXPECT_EQ(readFile(root + "/var/lib/users/jane"), "user\n");
    EXPECT_EQ(readFile(root + "/home/jane/.profile"), "x\n");
    EXPECT_EQ(folderEntries(root), QStringList({"etc", "home", "var"}));
    EXPECT_EQ(folderEntries(root + "/etc"), QStringList{"passwd"});
}

TEST_F(ImageChangeTest, ADiscardOrAFailedCommitLeavesNoTrace) {
    const ImageRoot image(root);
    {
        ImageChange change(image);
        stage(change);
        EXPECT_TRUE(change.discard());
    }
    EXPECT_EQ(folderEntries(root), QStringList({"etc", "home"}));
    EXPECT_EQ(folderEntries(root + "/etc"), QStringList{"passwd"});
    EXPECT_EQ(folderEntries(root + "/home"), QStringList());
    // Something in the home's place before the commit: every file placed so far is put back.
    ImageChange change(image);
    stage(change);
    const QString outside = root + "/../outside";
    ASSERT_TRUE(QFile::link(outside, root + "/home/jane"));
    EXPECT_FALSE(change.commit());
    EXPECT_TRUE(change.discard());
    EXPECT_EQ(readFile(root + "/etc/passwd"), "root:x:0:0::/root:/bin/sh\n");
    EXPECT_EQ(folderEntries(root + "/etc"), QStringList{"passwd"});
    EXPECT_EQ(folderEntries(root + "/home"), QStringList{"jane"});
    EXPECT_TRUE(QFileInfo(root + "/home/jane").isSymLink());
    EXPECT_FALSE(QFileInfo::exists(root + "/var"));
}

TEST_F(ImageChangeTest, TheNextRunRemovesWhatAKilledRunLeft) {
    const ImageRoot image(root);
    // A run that ends without a word (as a kill ends it): its change is never destroyed (and
    // stays reachable, so that no leak checker takes it for a fault).
    static ImageChange* killed = nullptr;
    killed = new ImageChange(image);
    stage(*killed);
    EXPECT_NE(folderEntries(root + "/etc"), QStringList{"passwd"});
    // An outsider's file that looks like a leftover but is not in the plan stays.
    writeFile(root + "/.halverd-run-other", "not ours\n");
    EXPECT_TRUE(done(ImageChange::recover(image)));
    EXPECT_EQ(folderEntries(root), QStringList({".halverd-run-other", "etc", "home"}));
    EXPECT_EQ(folderEntries(root + "/etc"), QStringList{"passwd"});
    EXPECT_EQ(folderEntries(root + "/home"), QStringList());
    EXPECT_EQ(readFile(root + "/etc/passwd"), "root:x:0:0::/root:/bin/sh\n");
}

// Killed during the renames of its commit (here after the first): the plan in the work folder
// says the commit began, and the next run puts the rest in place.
TEST_F(ImageChangeTest, TheNextRunFinishesACommitThatWasKilledMidway) {
    const ImageRoot image(root);
    static ImageChange* killed = nullptr;
    killed = new ImageChange(image);
    stage(*killed);
    const QString work = root + u'/' + QString::fromLatin1(killed->workName());
    // As the commit does before it notes its beginning: the home gets its owner and mode.
    const QByteArray home = QFile::encodeName(root + "/home/" + QString::fromLatin1(killed->workName()) + ".jane");
    ASSERT_EQ(::chown(home.constData(), 1001, 1001), 0);
    ASSERT_EQ(::chmod(home.constData(), 0755), 0);
    QFile plan(work + "/plan");
    ASSERT_TRUE(plan.open(QIODevice::Append));
    plan.write("commit\n");
    plan.close();
    ASSERT_EQ(
        ::rename(QFile::encodeName(root + "/etc/" + QString::fromLatin1(killed->workName()) + ".passwd").constData(),
                 QFile::encodeName(root + "/etc/passwd").constData()),
        0);
    EXPECT_TRUE(done(ImageChange::recover(image)));
    EXPECT_EQ(readFile(root + "/etc/passwd"), "new\n");
    EXPECT_EQ(readFile(root + "/var/lib/users/jane"), "user\n");
    EXPECT_EQ(readFile(root + "/home/jane/.profile"), "x\n");
    EXPECT_EQ(folderEntries(root), QStringList({"etc", "home", "var"}));
    EXPECT_EQ(folderEntries(root + "/etc"), QStringList{"passwd"});
    EXPECT_EQ(folderEntries(root + "/home"), QStringList{"jane"});
}

// A new home is root's alone while it is filled, so that no one can swap what is written into
// it; the commit gives it its owner and mode.
TEST_F(ImageChangeTest, AStagedFolderIsRootsAloneUntilTheCommit) {
    const ImageRoot image(root);
    ImageChange change(image);
    stage(change);
    const QStringList hidden = folderEntries(root + "/home");
    ASSERT_EQ(hidden.size(), 1);
    struct stat st;
    ASSERT_EQ(::lstat(QFile::encodeName(root + "/home/" + hidden[0]).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_TRUE(done(change.commit()));
    ASSERT_EQ(::lstat(QFile::encodeName(root + "/home/jane").constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 1001u);
    EXPECT_EQ(st.st_gid, 1001u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Another program that swaps what was staged, or changes a file that is replaced, between the
// staging and the commit: the commit fails, nothing of the other program's is put in place or
// lost, and nothing outside the image changes.
TEST_F(ImageChangeTest, TheCommitPlacesOnlyWhatThisChangeMadeOverWhatItRead) {
    const QString outside = dir.filePath("outside");
    writeFile(outside + "/passwd", "outside\n");
    const QByteArray original = readFile(root + "/etc/passwd");
    struct Case {
        const char* name;
        std::function<void(const QString& hiddenFile, const QString& hiddenFolder)> meddle;
        QByteArray passwdAfter;  // what etc/passwd holds after the discard
    };
    const QByteArray other = "root:x:0:0::/root:/bin/sh\nother:x:1500:1500::/home/other:/bin/sh\n";
    auto renameOver = [&](const QString& path, const QByteArray& bytes) {
        writeFile(path + ".new", bytes);
        ASSERT_EQ(::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()), 0);
    };
    const std::vector<Case> cases = {
        {"staged file swapped for a link",
         [&](const QString& file, const QString&) {
             QFile::remove(file);
             QFile::link(outside + "/passwd", file);
         },
         original},
        {"staged file swapped for another file",
         [&](const QString& file, const QString&) {
             QFile::remove(file);
             writeFile(file, "planted\n");
         },
         original},
        {"staged folder swapped for a link",
         [&](const QString&, const QString& folder) {
             QDir(folder).removeRecursively();
             QFile::link(outside, folder);
         },
         original},
        {"staged folder swapped for another folder",
         [&](const QString&, const QString& folder) {
             QDir(folder).removeRecursively();
             QDir().mkpath(folder);
         },
         original},
        {"replaced file renamed over", [&](const QString&, const QString&) { renameOver(root + "/etc/passwd", other); },
         other},
        {"replaced file written in place",
         [&](const QString&, const QString&) {
             QFile f(root + "/etc/passwd");
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write("other:x:1500:1500::/home/other:/bin/sh\n");
         },
         original + "other:x:1500:1500::/home/other:/bin/sh\n"},
        {"replaced file removed", [&](const QString&, const QString&) { QFile::remove(root + "/etc/passwd"); },
         QByteArray()},
    };
    const QStringList outsideBefore = folderEntries(outside);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(root + "/etc/passwd");
        writeFile(root + "/etc/passwd", original);
        const ImageRoot image(root);
        ImageChange change(image);
        ASSERT_TRUE(done(change.begin()));
        const FileRead read = image.read("etc/passwd", kAccountFileLimit);
        ASSERT_TRUE(read.bytes);
        ASSERT_TRUE(done(change.stageFile("etc/passwd", "new\n", 0644, 0, 0, true, &read.st)));
        const Expected<UniqueFd> folder = change.stageFolder("home/jane", 0755, 1001, 1001);
        ASSERT_TRUE(done(folder));
        ASSERT_TRUE(folder->valid());
        const QString hidden = QString::fromLatin1(change.workName()) + ".";
        c.meddle(root + "/etc/" + hidden + "passwd", root + "/home/" + hidden + "jane");
        const Expected<void> committed = change.commit();
        EXPECT_FALSE(committed);
        EXPECT_TRUE(faultTextOf(committed).contains(QStringLiteral("by another program during the change")))
            << faultTextOf(committed).toStdString();
        change.discard();
        EXPECT_EQ(readFile(root + "/etc/passwd"), c.passwdAfter);
        EXPECT_FALSE(QFileInfo::exists(root + "/home/jane"));
        EXPECT_EQ(folderEntries(outside), outsideBefore);
        EXPECT_EQ(readFile(outside + "/passwd"), "outside\n");
        for (const QString& folder : {root + "/home", root + "/etc"})
            for (const QString& name : folderEntries(folder))
                if (name.startsWith(hidden)) QDir(folder).remove(name);
    }
}

// What only looks like the leftover of a killed run is left alone: a folder that holds something
// but no plan (say, another of root's folders given that name), or a plan that is not one a
// run made.
TEST_F(ImageChangeTest, ALookAlikeWorkFolderIsLeftAlone) {
    const ImageRoot image(root);
    // Root's own folder, renamed to look like a work folder.
    const QString lookAlike = root + "/.halverd-run-0000000000000001";
    writeFile(lookAlike + "/.ssh/id", "key\n");
    ::chmod(QFile::encodeName(lookAlike).constData(), 0700);
    // An empty work folder, as a run killed before its plan leaves it.
    const QString empty = root + "/.halverd-run-0000000000000002";
    QDir().mkpath(empty);
    ::chmod(QFile::encodeName(empty).constData(), 0700);
    // A killed run's work folder whose plan others may read.
    static ImageChange* killed = nullptr;
    killed = new ImageChange(image);
    stage(*killed);
    const QString work = root + u'/' + QString::fromLatin1(killed->workName());
    ::chmod(QFile::encodeName(work + "/plan").constData(), 0644);
    const QStringList etcBefore = folderEntries(root + "/etc");

    EXPECT_TRUE(done(ImageChange::recover(image)));
    EXPECT_EQ(readFile(lookAlike + "/.ssh/id"), "key\n");
    EXPECT_FALSE(QFileInfo::exists(empty));
    EXPECT_TRUE(QFileInfo::exists(work + "/plan"));
    EXPECT_EQ(folderEntries(root + "/etc"), etcBefore);
}

// Killed during its commit: the next run puts in place only what the plan names and notes as
// made by it; something else under a staged name stays where it is, and the run says so.
TEST_F(ImageChangeTest, AKilledCommitIsFinishedOnlyWithWhatItMade) {
    const ImageRoot image(root);
    static ImageChange* killed = nullptr;
    killed = new ImageChange(image);
    stage(*killed);
    const QString work = root + u'/' + QString::fromLatin1(killed->workName());
    QFile plan(work + "/plan");
    ASSERT_TRUE(plan.open(QIODevice::Append));
    plan.write("commit\n");
    plan.close();
    const QString staged = root + "/etc/" + QString::fromLatin1(killed->workName()) + ".passwd";
    QFile::remove(staged);
    writeFile(staged, "planted\n");
    EXPECT_FALSE(ImageChange::recover(image));
    EXPECT_EQ(readFile(root + "/etc/passwd"), "root:x:0:0::/root:/bin/sh\n");
    EXPECT_EQ(readFile(staged), "planted\n");
}

// A commit that failed and was undone, by a run then killed before it removed what it staged:
// the next run removes it all.
TEST_F(ImageChangeTest, AnUndoneCommitOfAKilledRunIsRemoved) {
    const ImageRoot image(root);
    static ImageChange* killed = nullptr;
    killed = new ImageChange(image);
    stage(*killed);
    writeFile(root + "/home/jane", "in the way\n");
    ASSERT_FALSE(killed->commit());
    EXPECT_TRUE(done(ImageChange::recover(image)));
    EXPECT_EQ(folderEntries(root), QStringList({"etc", "home"}));
    EXPECT_EQ(folderEntries(root + "/etc"), QStringList{"passwd"});
    EXPECT_EQ(folderEntries(root + "/home"), QStringList{"jane"});
    EXPECT_EQ(readFile(root + "/etc/passwd"), "root:x:0:0::/root:/bin/sh\n");
}

}  // namespace
}  // namespace halverd::accounts
