// Paths inside an image root: links that stay inside are followed, anything that leads out is
// refused; and a snapshot puts files and new folders back.
#include "actions/CreateAccounts/run/ImageRoot.h"

#include "support/QtPrinting.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

TEST(ImageRoot, PathsStayInsideTheRoot) {
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath() + "/root";
    const QString outside = QDir(dir.path()).canonicalPath() + "/outside";
    writeFile(root + "/usr/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    writeFile(outside + "/passwd", "x\n");
    QDir().mkpath(root + "/var");
    QFile::link("usr/etc", root + "/etc");                  // relative, inside
    QFile::link(outside, root + "/var/lib");                 // leads out
    QFile::link(root + "/usr", root + "/opt");               // absolute, but inside on this machine
    QFile::link(root + "/nowhere", root + "/dangling");      // points at nothing

    const ImageRoot image(root);
    EXPECT_EQ(image.resolve("etc/passwd"), root + "/usr/etc/passwd");
    EXPECT_EQ(image.resolve("/etc/new/file"), root + "/usr/etc/new/file");
    EXPECT_EQ(image.resolve("opt/etc/passwd"), root + "/usr/etc/passwd");
    EXPECT_EQ(image.resolve("var/lib/AccountsService"), std::nullopt);
    EXPECT_EQ(image.resolve("dangling"), std::nullopt);
    EXPECT_EQ(image.resolve("etc/../../outside/passwd"), std::nullopt);
    EXPECT_EQ(image.names("etc/passwd"), QStringList{"root"});
    EXPECT_FALSE(ImageRoot(root + "/missing").exists());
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

TEST(ImageRoot, ASnapshotPutsFilesAndNewFoldersBack) {
    QTemporaryDir dir;
    const QString kept = dir.filePath("etc/shadow"), made = dir.filePath("etc/shadow-");
    writeFile(kept, "before\n");
    QFile::setPermissions(kept, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    Snapshot snapshot;
    snapshot.keep(kept);
    snapshot.keep(made);
    snapshot.keepTree(dir.filePath("home/jane"));
    writeFile(kept, "after\n");
    writeFile(made, "new\n");
    writeFile(dir.filePath("home/jane/.profile"), "x\n");
    EXPECT_TRUE(snapshot.restore());
    EXPECT_EQ(readFile(kept), "before\n");
    EXPECT_EQ(QFile::permissions(kept), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                            QFileDevice::WriteUser | QFileDevice::ReadGroup);
    EXPECT_FALSE(QFileInfo::exists(made));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("home")));
}

}  // namespace
}  // namespace halverd::accounts
