// The workflow session: loading (its one-line faults), a run over items through the actions,
// every check before a save, and the workflow's lock.
#include "core/WorkflowSession.h"

#include "support/Files.h"
#include "support/ScopedEnvironment.h"
#include "core/PasswordParameter.h"
#include "core/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

namespace halverd {
namespace {

using testing::ScopedEnvironment;

const QString kAddUser = QStringLiteral("com.zelmor.halverd.action.AddUser");

// The two arguments are what the tests vary. An empty short name makes the action's run fail, and
// the password decides what a save does.
Dictionary account(const QString& shortName, Value password) {
    return Dictionary{{"userName", "Jane Doe"},
                      {"shortName", shortName},
                      {"password", std::move(password)},
                      {"userImagePath", "/pictures/jane.png"}};
}

using testing::readFile;
using testing::writeFile;

// Gives each test its own folder, key file setting and plug-in loader. The order of the members
// matters: the environment takes its key path from the folder, and the loader is constructed once
// the environment is set. They are destroyed in the reverse order, so the folder goes last.
class WorkflowSessionTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ScopedEnvironment environment{{"HALVERD_KEY_FILE", dir.filePath("config/crypto.key").toStdString()},
                                  {"HALVERD_AUTOLOGIN_KEY", std::nullopt},
                                  {"LANGUAGE", "en"}};
    PluginLoader loader{QStringList{QStringLiteral(HALVERD_BUILD_PLUGIN_DIR)}};

    QString path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }
    // A workflow file of add-user actions with the given parameters.
    QString workflow(const char* name, const std::vector<Dictionary>& actions) {
        WorkflowDocument document;
        for (const Dictionary& parameters : actions) document.appendAction(kAddUser, parameters);
        const QString file = path(name);
        // Written as raw bytes and not through save, which refuses a password in the clear.
        // Several tests need just such a file to start from.
        writeFile(file, document.toData());
        return file;
    }
};

TEST_F(WorkflowSessionTest, LoadFaultsAreOneLineNamingTheFileAndTheAction) {
    writeFile(path("garbage.workflow"), "not a property list");
    // Action 0 has a plug-in and action 1 has none, so the fault must give the index of the
    // second.
    WorkflowDocument unknown;
    unknown.appendAction(kAddUser, account("jane", Value("")));
    unknown.appendAction(QStringLiteral("com.example.Missing"), Dictionary{});
    writeFile(path("unknown.workflow"), unknown.toData());
    const struct {
        QString file;
        QString fault;
    } cases[] = {
        {path("missing.workflow"), path("missing.workflow") + ": no such file"},
        {path("garbage.workflow"), path("garbage.workflow") + ": not a workflow document: "},
        {dir.path(), dir.path() + ": is a folder"},
        {path("unknown.workflow"), path("unknown.workflow") + ": action 1: no plug-in for \"com.example.Missing\""},
    };
    for (const auto& c : cases) {
        WorkflowSession session(loader);
        Expected<void> loaded = session.load(c.file);
        ASSERT_FALSE(loaded) << c.file.toStdString();
        EXPECT_TRUE(loaded.faultText().startsWith(c.fault)) << loaded.faultText().toStdString();
        EXPECT_FALSE(loaded.faultText().contains(u'\n'));
    }
}

TEST_F(WorkflowSessionTest, RunHandsTheItemsOnThroughEachActionAndNamesTheOneThatFailed) {
    WorkflowSession session(loader);
    ASSERT_TRUE(
        session.load(workflow("two.workflow", {account("jane", Value("pw-one")), account("joe", Value("pw-two"))})));
    std::vector<size_t> ran;
    WorkflowSession::RunObserver observer;
    // Records the index of each action before it runs, which shows both that the actions ran and
    // in what order.
    observer.willRun = [&](size_t index) { ran.push_back(index); };
    // The input is one empty item. Both actions add to that same item, so the result is still one
    // item, now with two records under "kUserArrayKey".
    Expected<Value> items = session.run(Value(Array{Value(Dictionary{})}), observer);
    ASSERT_TRUE(items) << items.faultText().toStdString();
    EXPECT_EQ(ran, (std::vector<size_t>{0, 1}));
    ASSERT_TRUE(items->array() && items->array()->size() == 1);
    const Value records = (*items->array())[0].dictionary()->value(u"kUserArrayKey");
    ASSERT_TRUE(records.array());
    ASSERT_EQ(records.array()->size(), 2u) << "each action appends its record to the item";
    EXPECT_EQ((*records.array())[1].dictionary()->value(u"shortName"), Value("joe"));
    EXPECT_FALSE(session.failure());

    // The second action has no short name: its run fails, and the fault says which one.
    WorkflowSession failing(loader);
    // The first action is valid, so the run gets past it and fails at index 1.
    ASSERT_TRUE(failing.load(workflow("fails.workflow", {account("jane", Value("pw-one")), account("", Value("pw"))})));
    Expected<Value> none = failing.run(Value(Array{Value(Dictionary{})}));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.faultText().startsWith(path("fails.workflow") + ": action 1 (" + kAddUser + "): "))
        << none.faultText().toStdString();
    ASSERT_TRUE(failing.failure());
    // The index is also given as a number, so a caller need not take it out of the text.
    EXPECT_EQ(failing.failure()->index, 1u);
    EXPECT_FALSE(failing.failure()->noResult);
}

TEST_F(WorkflowSessionTest, EveryCheckBeforeASaveRefusesAndWritesNothing) {
    QDir().mkpath(dir.filePath("config"));
    const QString folderKey = dir.filePath("config/folder.key");
    // A folder stands where the key file should be, so the key can be neither read nor written
    // there.
    QDir().mkpath(folderKey);
    const struct {
        const char* name;
        Dictionary parameters;
        std::optional<std::string> keyFile;  // none: the test's own
        const char* fault;
    } cases[] = {
        {"placeholder.workflow", account("jane", Value(passwordPlaceholder())), std::nullopt,
         ": action 0: the password is only its placeholder and its encrypted form is missing"},
        {"beside.workflow",
         [] {
             Dictionary parameters = account("jane", Value("in-the-clear"));
             parameters.set(QStringLiteral("passwordCrypt"), QByteArray("old encryption"));
             return parameters;
         }(),
         std::nullopt, ": action 0: the document holds a password in the clear beside an encrypted one"},
        {"nokey.workflow", account("jane", Value("in-the-clear")), folderKey.toStdString(),
         ": action 0: the password could not be encrypted: "},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that a changed key path lasts for one case only. The end of
        // the test needs the fixture's own path again.
        ScopedEnvironment key;
        if (c.keyFile) key.set("HALVERD_KEY_FILE", c.keyFile);
        const QString file = workflow(c.name, {c.parameters});
        const QByteArray before = readFile(file);
        WorkflowSession session(loader);
        // Loading must succeed even for these documents: the checks belong to the save, and the
        // file is compared byte for byte after it.
        ASSERT_TRUE(session.load(file, WorkflowSession::Access::ReadModifyWrite));
        Expected<void> saved = session.save();
        ASSERT_FALSE(saved) << c.name;
        EXPECT_TRUE(saved.faultText().startsWith(file + QString::fromUtf8(c.fault))) << saved.faultText().toStdString();
        EXPECT_EQ(readFile(file), before) << c.name;
    }

    // A password in the clear with a usable key is saved only encrypted.
    const QString file = workflow("clear.workflow", {account("jane", Value("in-the-clear"))});
    WorkflowSession session(loader);
    ASSERT_TRUE(session.load(file, WorkflowSession::Access::ReadModifyWrite));
    Expected<void> saved = session.save();
    ASSERT_TRUE(saved) << saved.faultText().toStdString();
    // The whole file is searched, so the password may not turn up under another key either.
    EXPECT_FALSE(readFile(file).contains("in-the-clear"));
    const Dictionary stored = WorkflowDocument::load(file)->parameters(0);
    // The placeholder takes the place of the password, and the encrypted form is stored beside it
    // as data.
    EXPECT_EQ(stored.value(u"password"), Value(passwordPlaceholder()));
    EXPECT_TRUE(stored.value(u"passwordCrypt").isData());
}

TEST_F(WorkflowSessionTest, AReadModifyWriteHoldsTheLockAndANewFileReplacesNothing) {
    const QString file = workflow("locked.workflow", {account("jane", Value(""))});
    // Tries to take the lock itself, without waiting, and reports whether somebody else holds it.
    // If the attempt succeeds, closing the descriptor gives the lock up again, so the probe leaves
    // nothing behind.
    auto lockedByOthers = [&] {
        // A flock lock belongs to the open file description, so a second open conflicts with the
        // session's lock even within one process.
        const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
        // EXPECT is used because ASSERT returns without a value, which a lambda returning bool
        // cannot do.
        EXPECT_GE(fd, 0);
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return taken;
    };
    {
        WorkflowSession reader(loader);
        // Without an access argument the session only reads.
        ASSERT_TRUE(reader.load(file));
        EXPECT_FALSE(lockedByOthers()) << "a read takes no lock";
    }
    {
        WorkflowSession writer(loader);
        ASSERT_TRUE(writer.load(file, WorkflowSession::Access::ReadModifyWrite));
        EXPECT_TRUE(lockedByOthers());
        ASSERT_TRUE(writer.save());
    }
    // The writer was destroyed at the end of its block, and the lock must be gone with it. The
    // probe has to stay outside that block.
    EXPECT_FALSE(lockedByOthers());

    // A new workflow is written only where no file is yet.
    const QByteArray before = readFile(file);
    WorkflowSession made(loader);
    // Starting on a path that is already taken is accepted; the refusal comes only when the file
    // would be written.
    ASSERT_TRUE(made.startNew(file, kAddUser));
    Expected<void> saved = made.save(WorkflowDocument::SaveAs::NewFile);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.faultText().startsWith(file + ": cannot be written")) << saved.faultText().toStdString();
    EXPECT_EQ(readFile(file), before);
    // The same session is used again after its failed save: with a free path, the document it
    // still holds can be written.
    made.setPath(path("fresh.workflow"));
    EXPECT_TRUE(made.save(WorkflowDocument::SaveAs::NewFile));
    EXPECT_EQ(WorkflowDocument::load(path("fresh.workflow"))->bundleIdentifier(0), kAddUser);
}

}  // namespace
}  // namespace halverd
