// Every command that writes a file, failed at each step of its write (the temporary file's
// creation, its owner and mode, each write, the flush, the close, the rename), through the file
// manager's fault hook: the command fails, the old file stays whole and nothing is left beside it.
// The commands run in this process, as the program runs them.
#include "cli/Commands.h"
#include "core/FileManager.h"
#include "core/QIMCrypto.h"
#include "core/WorkflowSession.h"

#include "support/Files.h"
#include "support/ScopedEnvironment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

namespace halverd {
namespace {

using FileManager::WriteStep;
using testing::ScopedEnvironment;

using testing::folderEntries;
using testing::readFile;

// What a missing file reads as: apart from an empty one.
const QByteArray kMissing = "<missing>";

// Runs a command of the table as the program does, with its options parsed; its exit status.
int runCommand(const host::Command& command, const QStringList& args) {
    Expected<host::Options> options = host::parseOptions(args, command.rules);
    if (!options) return -1;
    return host::exitCode(command.run(*options));
}

// Sets the fault hook while it lives.
struct ScopedHook {
    explicit ScopedHook(FileManager::WriteFaultHook hook) { FileManager::setWriteFaultHook(std::move(hook)); }
    ~ScopedHook() { FileManager::setWriteFaultHook({}); }
};

class WriteFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // A workflow of two add-user actions, one with an encrypted password.
        ASSERT_EQ(runCommand(host::newCommand(), {workflow}), 0);
        ASSERT_EQ(runCommand(host::addCommand(), {workflow, kAddUserIdentifier}), 0);
        ASSERT_EQ(runCommand(host::setCommand(), {workflow, "userName=Jane Doe", "userImagePath=/pictures/jane.png",
                                                  "--bool", "autoLoginUser=yes"}),
                  0);
        ASSERT_EQ(runCommand(host::setCommand(),
                             {workflow, "--action", "1", "userName=Joe Bloggs", "userImagePath=/pictures/joe.png"}),
                  0);
        WorkflowSession session;
        ASSERT_TRUE(session.load(workflow, WorkflowSession::Access::ReadModifyWrite));
        ASSERT_TRUE(WorkflowSession::storeGivenPassword(session.action(0).parameters(), QStringLiteral("s3cret-pw")));
        ASSERT_TRUE(session.save());
        writeOutput(output);
    }

    static void writeOutput(const QString& path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("old output\n");
    }

    // The steps a write meets when nothing fails; the write must succeed.
    std::vector<WriteStep> stepsOf(const std::function<int()>& write, const char* name) {
        std::vector<WriteStep> steps;
        const QByteArray before = readFile(workflow, kMissing), beforeOutput = readFile(output, kMissing);
        {
            ScopedHook hook([&](WriteStep step) {
                steps.push_back(step);
                return 0;
            });
            EXPECT_EQ(write(), 0) << name;
        }
        // Back to where every faulty run starts, in place (the files keep their owner).
        for (const auto& [path, bytes] : {std::pair{workflow, before}, std::pair{output, beforeOutput}}) {
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(bytes);
        }
        return steps;
    }

    // Fails each step of the write in turn: the command fails and `file` stays as it was.
    void expectEveryFaultKeeps(const char* name, const QString& file, const std::function<int()>& write) {
        const std::vector<WriteStep> steps = stepsOf(write, name);
        ASSERT_FALSE(steps.empty()) << name << " wrote nothing";
        const QByteArray before = readFile(file, kMissing);
        const QStringList listing = folderEntries(dir.path());
        for (size_t failing = 0; failing < steps.size(); ++failing) {
            size_t seen = 0;
            int status = 0;
            {
                ScopedHook hook([&](WriteStep) { return seen++ == failing ? EIO : 0; });
                status = write();
            }
            const std::string place = std::string(name) + ", step " + std::to_string(failing) + " (" +
                                      std::to_string(int(steps[failing])) + ")";
            EXPECT_NE(status, 0) << place;
            EXPECT_EQ(readFile(file, kMissing), before) << place;
            EXPECT_EQ(folderEntries(dir.path()), listing) << place << ": something was left behind";
        }
    }

    QTemporaryDir dir;
    const QString workflow = dir.filePath("w.workflow");
    const QString output = dir.filePath("out.plist");
    ScopedEnvironment environment{{"HALVERD_PLUGIN_PATH", HALVERD_BUILD_PLUGIN_DIR},
                                  {"HALVERD_KEY_FILE", dir.filePath("crypto.key").toStdString()}};
};

TEST_F(WriteFaults, EveryCommandThatWritesKeepsTheOldFileAtEachFailingStep) {
    struct Case {
        const char* name;
        const host::Command& command;
        QStringList args;
        QString file;
    } cases[] = {
        {"set", host::setCommand(), {workflow, "passwordHint=a hint", "--unset", "userLanguage"}, workflow},
        {"update", host::updateCommand(), {workflow}, workflow},
        {"add", host::addCommand(), {workflow, kAddUserIdentifier, "--at", "1"}, workflow},
        {"remove", host::removeCommand(), {workflow, "1"}, workflow},
        {"new --force", host::newCommand(), {workflow, "--force"}, workflow},
        {"run --output", host::runCommand(), {workflow, "--output", output}, output},
        {"run --output json", host::runCommand(), {workflow, "--output", output, "--format", "json"}, output},
        {"export", host::exportCommand(), {workflow, "--as", "cloud-init", "--output", output}, output},
    };
    for (const Case& c : cases) expectEveryFaultKeeps(c.name, c.file, [&] { return runCommand(c.command, c.args); });
}

TEST_F(WriteFaults, TheEditorsSaveThroughTheSessionKeepsTheOldFile) {
    expectEveryFaultKeeps("session save", workflow, [&] {
        WorkflowSession session;
        if (!session.load(workflow, WorkflowSession::Access::ReadModifyWrite)) return -1;
        session.action(0).parameters().set(QStringLiteral("passwordHint"), Value("changed in the form"));
        return session.save() ? 0 : 1;
    });
}

TEST_F(WriteFaults, AFileOfAnotherOwnerKeepsItsOwnerAndContentsAtEachFailingStep) {
    // Only root gives a file away; the step that does so is met only then.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the workflow to another user";
    ASSERT_EQ(::chown(QFile::encodeName(workflow).constData(), 65534, 65534), 0);
    const std::vector<WriteStep> steps = stepsOf(
        [&] {
            return runCommand(host::setCommand(), {workflow, "passwordHint=x"});
        },
        "set");
    EXPECT_NE(std::find(steps.begin(), steps.end(), WriteStep::Owner), steps.end());
    ASSERT_EQ(::chown(QFile::encodeName(workflow).constData(), 65534, 65534), 0);
    expectEveryFaultKeeps("set, another owner", workflow, [&] {
        return runCommand(host::setCommand(), {workflow, "passwordHint=x"});
    });
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(workflow).constData(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534u);
}

TEST_F(WriteFaults, ANewKeyFileIsWholeOrAbsentAtEachFailingStep) {
    const QString key = dir.filePath("keys/new.key");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("keys")));
    ASSERT_EQ(::chmod(QFile::encodeName(dir.filePath("keys")).constData(), 0700), 0);
    ScopedEnvironment keyFile{{"HALVERD_KEY_FILE", key.toStdString()}};
    auto encrypt = [] { return QIMCrypto::encryptString(QStringLiteral("pw")) ? 0 : 1; };
    std::vector<WriteStep> steps;
    {
        ScopedHook hook([&](WriteStep step) {
            steps.push_back(step);
            return 0;
        });
        ASSERT_EQ(encrypt(), 0);
    }
    ASSERT_FALSE(steps.empty());
    for (size_t failing = 0; failing < steps.size(); ++failing) {
        ASSERT_TRUE(QFile::remove(key));
        size_t seen = 0;
        int status = 0;
        {
            ScopedHook hook([&](WriteStep) { return seen++ == failing ? EIO : 0; });
            status = encrypt();
        }
        EXPECT_NE(status, 0) << "step " << failing;
        EXPECT_EQ(folderEntries(dir.filePath("keys")), QStringList()) << "step " << failing;
        // The next encryption makes the key whole.
        ASSERT_EQ(encrypt(), 0) << "step " << failing;
        EXPECT_EQ(readFile(key, kMissing).size(), 65);
    }
    // A key that exists is never written again, whatever fails.
    const QByteArray made = readFile(key, kMissing);
    ScopedHook hook([](WriteStep) { return EIO; });
    EXPECT_EQ(encrypt(), 0);
    EXPECT_EQ(readFile(key, kMissing), made);
}

}  // namespace
}  // namespace halverd
