// The program as installed: the headless package alone, and the run paths of the program and its
// plug-ins, in the build tree and in a staging root.
#include "support/HalverdCommands.h"
#include "support/QtPrinting.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>

namespace halverd {
namespace {

using namespace testing;

// Without the editor's package the command says which package to install.
TEST_F(HalverdCommands, EditWithoutTheEditorNamesItsPackage) {
    // An installation of the headless package alone: the program and the core library.
    ASSERT_TRUE(QDir().mkpath(path("usr/bin")) && QDir().mkpath(path("usr/lib/halverd")));
    ASSERT_TRUE(QFile::copy(HALVERD_BINARY, path("usr/bin/halverd")));
    ASSERT_TRUE(
        QFile::copy(HALVERD_BUILD_LIBRARY_DIR "/libhalverd-core.so", path("usr/lib/halverd/libhalverd-core.so")));
    QProcess process;
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LANGUAGE", "en");
    env.insert("HALVERD_TRACE", "off");
    process.setProcessEnvironment(env);
    process.start(path("usr/bin/halverd"), {"edit"});
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 2);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    EXPECT_TRUE(err.startsWith("halverd: edit: the editor is not installed: install the package halverd-editor"))
        << err.toStdString();
}

TEST_F(HalverdCommands, EveryRunPathEntryOfTheProgramAndItsPlugInsIsAFolderBesideIt) {
    // As built, and as installed into a staging root of the test's own (DESTDIR: some install
    // folders are absolute, and nothing may go into the machine's own).
    QProcess install;
    QProcessEnvironment staging = QProcessEnvironment::systemEnvironment();
    staging.insert("DESTDIR", path("root"));
    install.setProcessEnvironment(staging);
    install.start("cmake", {"--install", QStringLiteral(HALVERD_BUILD_DIR)});
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
    QStringList binaries = {QStringLiteral(HALVERD_BINARY),
                            QStringLiteral(HALVERD_BUILD_LIBRARY_DIR "/libhalverd-core.so"),
                            QStringLiteral(HALVERD_BUILD_LIBRARY_DIR "/libhalverd-toolkit.so"),
                            QStringLiteral(HALVERD_BUILD_PLUGIN_DIR "/AddUser.halverdaction/libAddUser.so")};
    QDirIterator installed(path("root"), QDir::Files, QDirIterator::Subdirectories);
    while (installed.hasNext()) {
        const QString file = installed.next();
        if (readFile(file).startsWith("\x7f"
                                      "ELF"))
            binaries << file;
    }
    ASSERT_GE(binaries.size(), 8) << binaries.join(' ').toStdString();
    for (const QString& binary : binaries) {
        QProcess readelf;
        readelf.start("readelf", {"-d", binary});
        ASSERT_TRUE(readelf.waitForFinished(60000));
        ASSERT_EQ(readelf.exitCode(), 0) << binary.toStdString();
        const QString dynamic = QString::fromUtf8(readelf.readAllStandardOutput());
        static const QRegularExpression runpath(QStringLiteral("\\((?:RUNPATH|RPATH)\\)[^\\[]*\\[([^\\]]*)\\]"));
        for (auto match = runpath.globalMatch(dynamic); match.hasNext();) {
            for (const QString& entry : match.next().captured(1).split(u':')) {
                EXPECT_TRUE(entry.startsWith(u'/') || entry == u"$ORIGIN" || entry.startsWith(u"$ORIGIN/"))
                    << binary.toStdString() << ": run path entry '" << entry.toStdString() << "'";
                // Each entry names a folder that is there, in the build tree as once installed.
                if (entry.startsWith(u"$ORIGIN")) {
                    EXPECT_TRUE(QFileInfo(QFileInfo(binary).absolutePath() + entry.mid(7)).isDir())
                        << binary.toStdString() << ": run path entry '" << entry.toStdString() << "' names no folder";
                }
            }
        }
    }
}

// Each bundle holds its definition as a binary property list, the form that every command reads
// fastest, with the values of its XML source: in the build tree as once installed.
TEST_F(HalverdCommands, EachBundleHoldsItsDefinitionInBinaryFormAsItsSourceSaysIt) {
    QProcess install;
    QProcessEnvironment staging = QProcessEnvironment::systemEnvironment();
    staging.insert("DESTDIR", path("root"));
    install.setProcessEnvironment(staging);
    install.start("cmake", {"--install", QStringLiteral(HALVERD_BUILD_DIR), "--prefix", "/usr"});
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
    QStringList installed;
    QDirIterator definitions(path("root/usr"), {"definition.plist"}, QDir::Files, QDirIterator::Subdirectories);
    while (definitions.hasNext()) installed << definitions.next();
    ASSERT_EQ(installed.size(), 3) << installed.join(' ').toStdString();
    for (const char* action : {"AddUser", "CreateAccounts", "AccountOptions"}) {
        const QString name = QString::fromLatin1(action);
        const Expected<Value> source = propertyListFromData(
            readFile(QStringLiteral(HALVERD_SOURCE_DIR "/actions/%1/bundle/definition.plist").arg(name)));
        ASSERT_TRUE(source && source->dictionary()) << action;
        const QString bundle = u'/' + name + QStringLiteral(".halverdaction/definition.plist");
        const QString built = QStringLiteral(HALVERD_BUILD_PLUGIN_DIR) + bundle;
        const auto place = std::find_if(installed.begin(), installed.end(),
                                        [&](const QString& file) { return file.endsWith(bundle); });
        ASSERT_NE(place, installed.end()) << action;
        for (const QString& file : {built, *place}) {
            const QByteArray bytes = readFile(file);
            EXPECT_TRUE(bytes.startsWith("bplist00")) << file.toStdString();
            const Expected<Value> held = propertyListFromData(bytes);
            ASSERT_TRUE(held) << file.toStdString() << ": " << held.faultText().toStdString();
            EXPECT_TRUE(*held == *source) << file.toStdString();
        }
    }
}

}  // namespace
}  // namespace halverd
