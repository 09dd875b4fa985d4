/*
 * Checks how plug-in bundles are found on a search path, in which order they are listed and how
 * actions are made from them. makeBundle writes small bundles into temporary folders, while
 * kBuiltPlugins holds the real ones of the build. The order of the search path decides which of
 * two bundles with one identifier counts, so the first test uses the same two folders both ways
 * round. The second test compares a loader asked for single identifiers with one asked for the
 * whole list at once.
 */
#include "core/PluginLoader.h"

#include "core/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace halverd;

namespace {

// The build has a plug-in with this identifier too, so a bundle made here under it competes with
// the real one.
const QString kAddUser = QStringLiteral("com.zelmor.halverd.action.AddUser");
const QString kBuiltPlugins = QStringLiteral(HALVERD_BUILD_PLUGIN_DIR);

// A bundle folder NAME.halverdaction with the definition (none: no definition.plist) and a
// file standing in for its library.
void makeBundle(const QString& folder, const QString& name, const std::optional<Dictionary>& definition) {
    const QString path = folder + u'/' + name + QStringLiteral(".halverdaction");
    // ASSERT_* returns from the function it stands in, which is why this helper returns void. A
    // failure here ends the helper, not the test that called it.
    ASSERT_TRUE(QDir().mkpath(path));
    if (definition) {
        QFile f(path + QStringLiteral("/definition.plist"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The file is flushed and closed when the block ends, so the definition is complete on
        // disk before a loader reads it.
        f.write(dataFromPropertyList(Value(*definition), PropertyListFormat::Xml));
    }
    QFile lib(path + QStringLiteral("/libFake.so"));
    ASSERT_TRUE(lib.open(QIODevice::WriteOnly));
    // The library exists but cannot be loaded, so the bundle is found and listed and fails only
    // when an action is made from it.
    lib.write("not a library");
}

}  // namespace

TEST(PluginLoader, FindsBundlesInPathOrderAndTheFirstOfAnIdentifierWins) {
    QTemporaryDir dir;
    makeBundle(dir.path(), "Shadow", Dictionary{{"bundleIdentifier", kAddUser}, {"library", "libFake.so"}});
    // The path leads out of the bundle's folder. That does not keep the bundle off the list, but
    // createAction refuses it below.
    makeBundle(dir.path(), "Other",
               Dictionary{{"bundleIdentifier", "com.example.Other"}, {"library", "../libFake.so"}});
    makeBundle(dir.path(), "NoIdentifier", Dictionary{{"library", "libFake.so"}});
    makeBundle(dir.path(), "NoDefinition", std::nullopt);
    // A definition that is no regular file makes no bundle (a pipe there is never waited on);
    // one that is a link to a file is read through it.
    makeBundle(dir.path(), "Pipe", std::nullopt);
    // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang
    // the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.path() + "/Pipe.halverdaction/definition.plist").constData(), 0600), 0);
    makeBundle(dir.path(), "Folder", std::nullopt);
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/Folder.halverdaction/definition.plist"));
    makeBundle(dir.path(), "Linked", std::nullopt);
    makeBundle(dir.path(), "Target", std::nullopt);
    {
        QFile f(dir.path() + "/Target.halverdaction/linked.plist");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Binary here and XML in makeBundle, so the loader has to read both formats. Target itself
        // makes no bundle, because its file is not called definition.plist.
        f.write(dataFromPropertyList(Value(Dictionary{{"bundleIdentifier", "com.example.Linked"}}),
                                     PropertyListFormat::Binary));
    }
    // A relative link is resolved from the folder that holds it, here Linked.halverdaction, so
    // "../Target.halverdaction" is the folder beside it.
    ASSERT_TRUE(
        QFile::link("../Target.halverdaction/linked.plist", dir.path() + "/Linked.halverdaction/definition.plist"));

    PluginLoader shadowed({dir.path(), kBuiltPlugins});
    QStringList identifiers;
    for (const auto& bundle : shadowed.bundles()) identifiers << bundle->bundleIdentifier();
    // Within a folder the order follows the folder names: Linked, Other, Shadow. The bundles of
    // the build come after them, without their AddUser, since Shadow already holds that
    // identifier.
    EXPECT_EQ(identifiers,
              (QStringList{"com.example.Linked", "com.example.Other", kAddUser,
                           "com.zelmor.halverd.action.AccountOptions", "com.zelmor.halverd.action.CreateAccounts"}));
    EXPECT_EQ(shadowed.bundleWithIdentifier("com.example.Linked")->bundlePath(), dir.path() + "/Linked.halverdaction");
    EXPECT_TRUE(shadowed.bundleWithIdentifier(kAddUser)->bundlePath().startsWith(dir.path()));

    // One row for each way to fail: a library that does not load, a library path outside the
    // bundle, and an identifier that no bundle has.
    const struct {
        QString identifier;
        const char* fault;
    } failures[] = {
        {kAddUser, "cannot load"},
        {"com.example.Other", "names no library file of its own"},
        {"com.example.Missing", "no plug-in for \"com.example.Missing\""},
    };
    for (const auto& f : failures) {
        Expected<std::shared_ptr<BundleAction>> action = shadowed.createAction(f.identifier, std::nullopt);
        ASSERT_FALSE(action);
        const QString& error = action.faultText();
        EXPECT_TRUE(error.contains(QString::fromUtf8(f.fault))) << error.toStdString();
        EXPECT_FALSE(error.contains(u'\n'));
    }

    // The built plug-in first: actions made from the definition's first values or stored ones.
    PluginLoader built({kBuiltPlugins, dir.path()});
    Expected<std::shared_ptr<BundleAction>> made = built.createAction(kAddUser, std::nullopt);
    ASSERT_TRUE(made) << made.faultText().toStdString();
    std::shared_ptr<BundleAction> fresh = *made;
    EXPECT_EQ(fresh->bundle()->bundleIdentifier(), kAddUser);
    // With no stored values, the action starts with the parameters of its bundle's definition.
    EXPECT_EQ(fresh->parameters(),
              *built.bundleWithIdentifier(kAddUser)->definition().value(u"parameters").dictionary());
    // Stored values replace the definition's as a whole: the action must end up with just these
    // two keys, none dropped and none filled in.
    const Dictionary stored{{"userName", "Jane"}, {"futureKey", 1}};
    Expected<std::shared_ptr<BundleAction>> remade = built.createAction(kAddUser, stored);
    ASSERT_TRUE(remade) << remade.faultText().toStdString();
    std::shared_ptr<BundleAction> archived = *remade;
    EXPECT_EQ(archived->parameters(), stored);
}

// A lookup by identifier reads only as far as it must; what it finds, and the whole list asked
// for after it, are those of a loader that read everything first.
TEST(PluginLoader, ALookupBeforeTheListFindsTheFirstOfAnIdentifier) {
    QTemporaryDir first;
    QTemporaryDir second;
    makeBundle(first.path(), "A", Dictionary{{"bundleIdentifier", "com.example.A"}, {"library", "libFake.so"}});
    makeBundle(first.path(), "B", Dictionary{{"bundleIdentifier", kAddUser}, {"library", "libFake.so"}});
    // B and C share an identifier within one folder, so the folder name decides and B is kept. The
    // identifier of A appears in both folders, where the order of the search path decides.
    makeBundle(first.path(), "C", Dictionary{{"bundleIdentifier", kAddUser}, {"library", "libFake.so"}});
    makeBundle(second.path(), "A", Dictionary{{"bundleIdentifier", "com.example.A"}, {"library", "libFake.so"}});
    makeBundle(second.path(), "D", Dictionary{{"bundleIdentifier", "com.example.D"}, {"library", "libFake.so"}});

    const QStringList searchPath{first.path(), second.path()};
    PluginLoader whole(searchPath);
    std::vector<QString> everyPath;
    for (const auto& bundle : whole.bundles()) everyPath.push_back(bundle->bundlePath());

    // The lookups jump about on purpose. The first can stop at B, the next has to go on into the
    // second folder past its copy of A, and the one after that must still give the A of the first
    // folder.
    PluginLoader lazy(searchPath);
    EXPECT_EQ(lazy.bundleWithIdentifier(kAddUser)->bundlePath(), first.path() + "/B.halverdaction");
    EXPECT_EQ(lazy.bundleWithIdentifier("com.example.D")->bundlePath(), second.path() + "/D.halverdaction");
    EXPECT_EQ(lazy.bundleWithIdentifier("com.example.A")->bundlePath(), first.path() + "/A.halverdaction");
    // An unknown identifier can only be settled by reading every bundle, and it gives a null
    // pointer.
    EXPECT_EQ(lazy.bundleWithIdentifier("com.example.Missing"), nullptr);
    std::vector<QString> lazyPaths;
    for (const auto& bundle : lazy.bundles()) lazyPaths.push_back(bundle->bundlePath());
    EXPECT_EQ(lazyPaths, everyPath);
    // Of the five folders made, C and the second A are dropped. The number also rules out that the
    // two lists agree merely because both are empty.
    EXPECT_EQ(lazyPaths.size(), 3u);
}
