// Paths inside an image root: links are followed as the image follows them and never lead out
// of it; files are read only when they are regular and small enough; and a change made beside
// what it replaces is put in place, thrown away, or finished or removed by a later run.
#include "actions/CreateAccounts/run/ImageRoot.h"

#include "support/QtPrinting.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace halverd::accounts {
namespace {

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

TEST(ImageRoot, LinksAreFollowedInsideTheImage) {
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath() + "/root";
    const QString outside = QDir(dir.path()).canonicalPath() + "/outside";
    writeFile(root + "/usr/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    writeFile(root + "/var/home/passwd", "inside\n");
    writeFile(outside + "/passwd", "outside\n");
    QFile::link("usr/etc", root + "/etc");               // relative, inside
    QFile::link("/var/home", root + "/home");            // absolute: the image's own /var/home
    QFile::link(outside, root + "/elsewhere");           // this machine's folder: not the image's
    QFile::link("../../../../outside", root + "/up");    // climbs: stops at the image's root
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
        QString error;
        ASSERT_TRUE(change.begin(&error)) << error.toStdString();
        ASSERT_TRUE(change.stageFile("etc/passwd", "new\n", 0644, 0, 0, true, &error)) << error.toStdString();
        ASSERT_TRUE(change.makeFolders("var/lib/users", 0700, &error)) << error.toStdString();
        ASSERT_TRUE(change.stageFile("var/lib/users/jane", "user\n", 0600, 0, 0, true, &error)) << error.toStdString();
        const UniqueFd home = change.stageFolder("home/jane", 0755, 1001, 1001, &error);
        ASSERT_TRUE(home.valid()) << error.toStdString();
        ASSERT_TRUE(writeNewFileAt(home.get(), ".profile", "x\n", 0644, 1001, 1001, &error));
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
    QString error;
    ASSERT_TRUE(change.commit(&error)) << error.toStdString();
    EXPECT_EQ(readFile(root + "/etc/passwd"), "new\n");
    EXPECT_EQ(readFile(root + "/var/lib/users/jane"), "user\n");
    EXPECT_EQ(readFile(root + "/home/jane/.profile"), "x\n");
    EXPECT_EQ(entries(root), QStringList({"etc", "home", "var"}));
    EXPECT_EQ(entries(root + "/etc"), QStringList{"passwd"});
}

TEST_F(ImageChangeTest, ADiscardOrAFailedCommitLeavesNoTrace) {
    const ImageRoot image(root);
    {
        ImageChange change(image);
        stage(change);
        EXPECT_TRUE(change.discard());
    }
    EXPECT_EQ(entries(root), QStringList({"etc", "home"}));
    EXPECT_EQ(entries(root + "/etc"), QStringList{"passwd"});
    EXPECT_EQ(entries(root + "/home"), QStringList());
    // Something in the home's place before the commit: every file placed so far is put back.
    ImageChange change(image);
    stage(change);
    const QString outside = root + "/../outside";
    ASSERT_TRUE(QFile::link(outside, root + "/home/jane"));
    QString error;
    EXPECT_FALSE(change.commit(&error));
    EXPECT_TRUE(change.discard());
    EXPECT_EQ(readFile(root + "/etc/passwd"), "root:x:0:0::/root:/bin/sh\n");
    EXPECT_EQ(entries(root + "/etc"), QStringList{"passwd"});
    EXPECT_EQ(entries(root + "/home"), QStringList{"jane"});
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
    EXPECT_NE(entries(root + "/etc"), QStringList{"passwd"});
    // An outsider's file that looks like a leftover but is not in the plan stays.
    writeFile(root + "/.halverd-run-other", "not ours\n");
    QString error;
    EXPECT_TRUE(ImageChange::recover(image, &error)) << error.toStdString();
    EXPECT_EQ(entries(root), QStringList({".halverd-run-other", "etc", "home"}));
    EXPECT_EQ(entries(root + "/etc"), QStringList{"passwd"});
    EXPECT_EQ(entries(root + "/home"), QStringList());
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
    QFile plan(work + "/plan");
    ASSERT_TRUE(plan.open(QIODevice::Append));
    plan.write("commit\n");
    plan.close();
    ASSERT_EQ(::rename(QFile::encodeName(root + "/etc/" + QString::fromLatin1(killed->workName()) + ".passwd").constData(),
                       QFile::encodeName(root + "/etc/passwd").constData()), 0);
    QString error;
    EXPECT_TRUE(ImageChange::recover(image, &error)) << error.toStdString();
    EXPECT_EQ(readFile(root + "/etc/passwd"), "new\n");
    EXPECT_EQ(readFile(root + "/var/lib/users/jane"), "user\n");
    EXPECT_EQ(readFile(root + "/home/jane/.profile"), "x\n");
    EXPECT_EQ(entries(root), QStringList({"etc", "home", "var"}));
    EXPECT_EQ(entries(root + "/etc"), QStringList{"passwd"});
    EXPECT_EQ(entries(root + "/home"), QStringList{"jane"});
}

}  // namespace
}  // namespace halverd::accounts
