/*
 * Checks which folders the program takes its plug-ins and data from, first on a bare temporary
 * folder and then on real installations made with cmake. The first test asks the path functions
 * about the same folder before and after a marker file turns it into a build tree. The second
 * installs HALVERD_BUILD_DIR twice, once under a prefix and once through DESTDIR, compares the two
 * trees and runs the program from each. The build must be finished beforehand, since cmake
 * --install only copies what has been built.
 */
#include "core/InstallPaths.h"

#include "halverd/BuildPaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include "support/ProgramRun.h"

#include <gtest/gtest.h>

using namespace halverd;

namespace {

using Program = testing_support::ProgramResult;

// Runs a program with the HALVERD_* settings unset, so that only its own defaults choose.
Program runProgram(const QString& program, const QStringList& args, const QProcessEnvironment& extra = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // keys() returns a list of its own, so removing from env inside the loop does not disturb the
    // iteration.
    for (const QString& name : env.keys())
        if (name.startsWith(u"HALVERD_")) env.remove(name);
    // Added after the removal, so a caller can still pass a HALVERD_* setting on purpose. A name
    // that is already in the environment gets the value from extra.
    for (const QString& name : extra.keys()) env.insert(name, extra.value(name));
    return testing_support::runProgram(program, args, env);
}

QStringList filesUnder(const QString& root) {
    QStringList files;
    // Hidden is asked for so that a stray dot file shows up in a comparison. Only files are
    // listed, so an empty folder goes unnoticed.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files << QDir(root).relativeFilePath(it.next());
    // QDirIterator promises no order; the sort is what lets two trees be compared as plain lists.
    files.sort();
    return files;
}

}  // namespace

TEST(InstallPaths, TheBuildTreeIsUsedOnlyByAProgramThatRunsFromIt) {
    QTemporaryDir dir;
    const QString root = dir.path();
    ASSERT_TRUE(QDir(root).mkpath("bin"));
    const QString bin = root + "/bin";
    // An installation: relative to the program's folder.
    EXPECT_EQ(paths::pluginDirectoryFor(bin), QDir::cleanPath(bin + '/' + paths::kPluginDirFromProgram));
    // cleanPath folds any ".." steps in the text alone, so the expected folder need not exist.
    EXPECT_EQ(paths::dataDirectoryFor(bin), QDir::cleanPath(bin + '/' + paths::kDataDirFromProgram));
    // The slash at the end matters: without it a sibling folder whose name merely starts like root
    // would pass too.
    EXPECT_TRUE(paths::pluginDirectoryFor(bin).startsWith(root + '/'));

    // A build tree: its marker at the top, the program one folder below or at the top itself.
    QFile marker(root + "/halverd-build-tree");
    // Opening the file creates it, and an empty marker is enough. The folder bin was already asked
    // about above, so an answer remembered for it from then would fail the checks below.
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    EXPECT_EQ(paths::pluginDirectoryFor(bin), root + "/" + paths::kBuildPluginDir);
    EXPECT_EQ(paths::dataDirectoryFor(bin), root + "/share/halverd");
    EXPECT_EQ(paths::pluginDirectoryFor(root), root + "/" + paths::kBuildPluginDir);

    // This test runs from the build tree.
    EXPECT_EQ(paths::buildTreeRoot(), QDir(QStringLiteral(HALVERD_BUILD_DIR)).canonicalPath());
}

TEST(InstallPaths, AnInstallationIsWholeUnderItsPrefixAndUsesOnlyItsOwnFiles) {
    QTemporaryDir dir;
    const QString prefix = dir.filePath("opt/halverd");
    const QString staging = dir.filePath("staging");

    Program installed = runProgram("cmake", {"--install", HALVERD_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(installed.status, 0) << installed.err.toStdString();
    QProcessEnvironment destdir;
    // cmake puts DESTDIR in front of the prefix, so these files land in staging + "/usr" and the
    // real /usr is left alone.
    destdir.insert("DESTDIR", staging);
    installed = runProgram("cmake", {"--install", HALVERD_BUILD_DIR, "--prefix", "/usr"}, destdir);
    ASSERT_EQ(installed.status, 0) << installed.err.toStdString();

    // Everything under the prefix, the same files both ways.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), (QStringList{"opt", "staging"}));
    // A file installed to an absolute path outside the prefix, such as /etc, would appear here as
    // a second entry beside usr.
    EXPECT_EQ(QDir(staging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"usr"});
    const QStringList files = filesUnder(prefix);
    EXPECT_EQ(filesUnder(staging + "/usr"), files);
    EXPECT_TRUE(files.contains("bin/halverd"));
    // The manual pages, one for each command the help lists, and the shell completion.
    const Program help = runProgram(prefix + "/bin/halverd", {"--help"});
    // Keeps the text after the heading up to the first blank line; section counts its parts from
    // 0, so part 1 is what follows "Commands:".
    const QString commandList = help.out.section("Commands:\n", 1).section("\n\n", 0, 0);
    // The first page is that of the program itself. A command's line has exactly two spaces and
    // then a lower-case letter, so "  run FILE" gives halverd-run.1, while lines indented further
    // are skipped.
    QStringList pages{"share/man/man1/halverd.1"};
    for (const QString& line : commandList.split('\n'))
        if (line.size() > 2 && line.startsWith("  ") && line[2].isLower())
            pages << "share/man/man1/halverd-" + line.mid(2).section(' ', 0, 0) + ".1";
    // If the help changed its layout and no command were found, only the first page would be left
    // to check. This makes such a change fail: twelve pages are the main one and eleven commands.
    EXPECT_GE(pages.size(), 12);
    for (const QString& f :
         pages + QStringList{"share/bash-completion/completions/halverd", "share/zsh/vendor-completions/_halverd",
                             "share/applications/com.zelmor.halverd.desktop",
                             "share/metainfo/com.zelmor.halverd.metainfo.xml",
                             "share/icons/hicolor/scalable/apps/com.zelmor.halverd.svg",
                             "share/mime/packages/com.zelmor.halverd.xml", "share/doc/halverd/LICENSE"})
        EXPECT_TRUE(files.contains(f)) << f.toStdString();

    // The staged tree was installed for /usr but runs from another folder, so its program has to
    // find its files from where it stands.
    for (const QString& root : {prefix, staging + "/usr"}) {
        SCOPED_TRACE(root.toStdString());
        const QString program = root + "/bin/halverd";
        const Program actions = runProgram(program, {"actions"});
        ASSERT_EQ(actions.status, 0) << actions.err.toStdString();
        const QStringList lines = actions.out.split('\n', Qt::SkipEmptyParts);
        // Without this an empty listing would pass, because the loop below would have nothing to
        // check.
        ASSERT_GE(lines.size(), 2);
        for (const QString& line : lines)
            EXPECT_TRUE(line.section('\t', 2).startsWith(root + '/')) << line.toStdString();

        // The installed language list, changed here, is the one listed.
        QFile list(paths::dataDirectoryFor(root + "/bin") + "/languages.plist");
        // Truncate drops the installed list, so just the two languages written below are left.
        ASSERT_TRUE(list.open(QIODevice::WriteOnly | QIODevice::Truncate)) << list.fileName().toStdString();
        list.write(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>"
            "<string>en</string><string>de</string></array></plist>\n");
        list.close();
        QProcessEnvironment english;
        // Values in extra can only replace, not unset. An empty value counts as unset for these
        // variables, so LANG decides whatever the caller's own environment says.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) english.insert(name, "");
        english.insert("LANG", "C.UTF-8");
        const Program languages = runProgram(program, {"languages"}, english);
        EXPECT_EQ(languages.status, 0) << languages.err.toStdString();
        // One line for each language: en and de give two line ends.
        EXPECT_EQ(languages.out.count('\n'), 2) << languages.out.toStdString();

        // A workflow made and run by the installed program alone.
        QProcessEnvironment home;
        // Points the configuration folder into the temporary directory, so that the user's own one
        // plays no part in the result.
        home.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        const QString workflow = dir.filePath("account.workflow");
        // Both passes use the same path, so the second must clear away the workflow of the first.
        // On the first pass there is nothing to remove and the false result is ignored.
        QFile::remove(workflow);
        ASSERT_EQ(runProgram(program, {"new", workflow}, home).status, 0);
        ASSERT_EQ(
            runProgram(program, {"set", workflow, "userName=Jane Doe", "userImagePath=/faces/jane.png"}, home).status,
            0);
        const Program run = runProgram(program, {"run", workflow, "--format", "json"}, home);
        EXPECT_EQ(run.status, 0) << run.err.toStdString();
        // The set command above gave only userName and userImagePath, so this key was put there by
        // the program.
        EXPECT_TRUE(run.out.contains("\"shortName\"")) << run.out.toStdString();
    }
}
