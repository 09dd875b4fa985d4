// The halverd program as a pipeline and a person use it: spawned with a controlled environment
// (no display, no platform plug-in chosen), its exit codes, lines, outputs and files.
#include "core/Bundle.h"
#include "core/PropertyList.h"

#include "support/Files.h"
#include "support/QtPrinting.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <crypt.h>
#include <pty.h>
#include <sys/resource.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <vector>

namespace halverd {
namespace {

const QString kAddUser = QStringLiteral("com.zelmor.halverd.action.AddUser");
const QString kSecret = QStringLiteral("Tr0ub4dor&3-xyzzy");
const QString kPlaceholder = QString(8, QChar(0x2022));

struct Program {
    int status = -1;
    QByteArray out;
    QString err;
};

using testing::readFile;
using testing::writeFile;

Value document(Array actions) { return Value(Dictionary{{"formatVersion", 1}, {"actions", std::move(actions)}}); }

Value addUser(Dictionary parameters) {
    return Value(Dictionary{{"bundleIdentifier", kAddUser}, {"parameters", std::move(parameters)}});
}

Dictionary completeAccount(Value password) {
    return Dictionary{{"userName", "Jane Doe"},  {"shortName", "jane"},   {"password", std::move(password)},
                      {"isAdministrator", true}, {"autoLoginUser", true}, {"userImagePath", "/pictures/jane.png"}};
}

class HalverdCommands : public ::testing::Test {
protected:
    // Runs the program with the given arguments and standard input. The environment holds only
    // what the program needs: no DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM.
    Program halverd(const QStringList& args, const QByteArray& input = {}, const std::map<QString, QString>& extra = {},
                    bool limitFileSize = false) {
        QProcess process;
        QProcessEnvironment env;
        const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (system.contains(name)) env.insert(name, system.value(name));
        env.insert("HOME", dir.path());
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        env.insert("HALVERD_KEY_FILE", dir.filePath("config/crypto.key"));
        env.insert("HALVERD_TRACE", "off");
        env.insert("HALVERD_PLUGIN_PATH", QStringLiteral(HALVERD_BUILD_PLUGIN_DIR));
        env.insert("LANGUAGE", "en");
        env.insert("LC_ALL", "C.UTF-8");
        for (const auto& [name, value] : extra) env.insert(name, value);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(dir.path());
        if (limitFileSize) {
            // No file of the child may grow past 64 bytes: every write of a document or output
            // fails part-way, as on a full disk.
            // The signal a write past the limit raises is left as it is by default: the program
            // itself must turn it into a failed write.
            process.setChildProcessModifier([] {
                struct rlimit limit = {64, 64};
                setrlimit(RLIMIT_FSIZE, &limit);
            });
        }
        process.start(QStringLiteral(HALVERD_BINARY), args);
        process.write(input);
        process.closeWriteChannel();
        Program result;
        if (!process.waitForFinished(120000)) return result;
        result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = QString::fromUtf8(process.readAllStandardError());
        seen += result.out;
        seen += result.err.toUtf8();
        return result;
    }

    QString path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }

    Dictionary storedParameters(const QString& workflow, size_t index = 0) {
        Expected<Value> root = propertyListFromData(readFile(workflow));
        if (!root || !root->dictionary()) return {};
        const Value actions = root->dictionary()->value(u"actions");
        if (!actions.array() || actions.array()->size() <= index) return {};
        const Value parameters = (*actions.array())[index].dictionary()->value(u"parameters");
        return parameters.dictionary() ? *parameters.dictionary() : Dictionary();
    }

    // The clear password must be in no output seen and in no file of the folder.
    void expectSecretNowhere() {
        EXPECT_FALSE(seen.contains(kSecret.toUtf8())) << "an output showed the password";
        QDirIterator files(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString file = files.next();
            EXPECT_FALSE(readFile(file).contains(kSecret.toUtf8())) << file.toStdString();
        }
    }

    QString localized(const char* key) {
        auto bundle = Bundle::bundleWithPath(QStringLiteral(HALVERD_BUILD_PLUGIN_DIR "/AddUser.halverdaction")).value();
        qputenv("LANGUAGE", "en");
        return bundle ? bundle->localizedStringForKey(QString::fromUtf8(key), {}, {}) : QString();
    }

    // How a raw run's standard output is set up.
    enum class RawOutput { Pipe, Closed, PipeWithoutReader, FileOfFourBytesAtMost };
    struct RawProgram {
        int status = -1;
        QByteArray out, err;
    };
    // Runs the program with arguments and environment entries as bytes (which need be no UTF-8
    // text), in the test's folder, with standard input empty.
    RawProgram rawHalverd(const std::vector<QByteArray>& args, const std::vector<QByteArray>& extraEnvironment = {},
                          RawOutput output = RawOutput::Pipe) {
        std::vector<QByteArray> environment = {
            "HOME=" + QFile::encodeName(dir.path()),
            "HALVERD_KEY_FILE=" + QFile::encodeName(dir.filePath("config/crypto.key")),
            "HALVERD_TRACE=off",
            "HALVERD_PLUGIN_PATH=" HALVERD_BUILD_PLUGIN_DIR,
            "LANGUAGE=en",
            "LC_ALL=C.UTF-8"};
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<QByteArray> argv = {HALVERD_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp, envp;
        for (QByteArray& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        for (QByteArray& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const QByteArray folder = QFile::encodeName(dir.path());
        const QByteArray outFile = QFile::encodeName(dir.filePath("raw-output"));
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
        ::close(in[1]);  // standard input is empty
        if (output == RawOutput::PipeWithoutReader) ::close(out[0]);
        const pid_t child = fork();
        if (child == 0) {
            // Only calls that are safe after a fork, until the program starts.
            ::chdir(folder.constData());
            ::dup2(in[0], STDIN_FILENO);
            if (output == RawOutput::Closed) {
                ::close(STDOUT_FILENO);
            } else if (output == RawOutput::FileOfFourBytesAtMost) {
                const int fd = ::open(outFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(fd, STDOUT_FILENO);
                struct rlimit limit = {4, 4};
                setrlimit(RLIMIT_FSIZE, &limit);
            } else {
                ::dup2(out[1], STDOUT_FILENO);
            }
            // A reader gone away is then a failed write (EPIPE), as in a pipeline that ignores
            // the signal, instead of the end of the program.
            if (output == RawOutput::PipeWithoutReader) std::signal(SIGPIPE, SIG_IGN);
            ::dup2(err[1], STDERR_FILENO);
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        RawProgram result;
        auto drain = [](int fd, QByteArray& into) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                into.append(buffer, n);
            }
            ::close(fd);
        };
        if (output != RawOutput::PipeWithoutReader) drain(out[0], result.out);
        drain(err[0], result.err);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    QTemporaryDir dir;
    QByteArray seen;
};

TEST_F(HalverdCommands, SessionKeepsThePasswordEncryptedEverywhere) {
    const QString workflow = path("jane.workflow");
    Program p = halverd({"new", workflow});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    p = halverd({"set", workflow, "userName=Jane Doe", "shortName=jane", "userImagePath=/pictures/jane.png", "--bool",
                 "isAdministrator=yes", "--bool", "autoLoginUser=yes"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    p = halverd({"set", workflow, "--password"}, kSecret.toUtf8() + "\n");
    ASSERT_EQ(p.status, 0) << p.err.toStdString();

    Dictionary stored = storedParameters(workflow);
    EXPECT_EQ(stored.value(u"password"), Value(kPlaceholder));
    EXPECT_TRUE(stored.value(u"passwordCrypt").isData());
    EXPECT_EQ(stored.value(u"isAdministrator"), Value(true));
    EXPECT_EQ(stored.value(u"userName"), Value("Jane Doe"));

    // A new password replaces the old encryption; changing something else keeps it.
    const Value firstCrypt = stored.value(u"passwordCrypt");
    ASSERT_EQ(halverd({"set", workflow, "passwordHint=the usual"}).status, 0);
    EXPECT_EQ(storedParameters(workflow).value(u"passwordCrypt"), firstCrypt);
    ASSERT_EQ(halverd({"set", workflow, "--password"}, kSecret.toUtf8() + "!").status, 0);
    EXPECT_NE(storedParameters(workflow).value(u"passwordCrypt"), firstCrypt);
    ASSERT_EQ(halverd({"update", workflow}).status, 0);

    p = halverd({"show", workflow});
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(p.out.contains(kPlaceholder.toUtf8()));
    Expected<Value> shown = propertyListFromData(p.out);
    ASSERT_TRUE(shown);
    p = halverd({"show", workflow, "--format", "json"});
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(p.out.contains("\"passwordCrypt\": \""));

    // Two items in, two items out, each with its own account record.
    writeFile(path("items.plist"),
              dataFromPropertyList(Value(Array{Value(Dictionary{{"name", "a"}}), Value(Dictionary{{"name", "b"}})}),
                                   PropertyListFormat::Binary));
    const QByteArray before = readFile(workflow);
    for (const char* format : {"xml", "binary", "json"}) {
        p = halverd({"run", workflow, "--input", "items.plist", "--output", "out", "--format", format});
        ASSERT_EQ(p.status, 0) << format << p.err.toStdString();
        EXPECT_TRUE(p.out.isEmpty());
    }
    p = halverd({"run", workflow, "--input", "items.plist", "--output", "out.plist"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    Expected<Value> items = propertyListFromData(readFile(path("out.plist")));
    ASSERT_TRUE(items && items->array());
    // The blobs give the password back with the key: a new output is the user's alone, and one
    // that exists keeps its mode.
    const auto ownerOnly =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;
    EXPECT_EQ(QFileInfo(path("out.plist")).permissions(), ownerOnly);
    const auto shared = ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    ASSERT_TRUE(QFile::setPermissions(path("out"), shared));
    ASSERT_EQ(halverd({"run", workflow, "--output", "out"}).status, 0);
    EXPECT_EQ(QFileInfo(path("out")).permissions(), shared);
    ASSERT_EQ(items->array()->size(), 2u);
    for (const Value& item : *items->array()) {
        const Value records = item.dictionary()->value(u"kUserArrayKey");
        ASSERT_TRUE(records.array());
        ASSERT_EQ(records.array()->size(), 1u);
        const Dictionary& record = *records.array()->front().dictionary();
        EXPECT_EQ(record.value(u"shortName"), Value("jane"));
        EXPECT_TRUE(record.value(u"passwordCrypt").isData());
        EXPECT_TRUE(record.value(u"autologinDataBlob").isData());
        EXPECT_FALSE(record.contains(u"password"));
    }
    // Standard input and output, and the default input.
    p = halverd({"run", workflow, "--input", "-", "--output", "-"}, readFile(path("items.plist")));
    EXPECT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_EQ(propertyListFromData(p.out)->array()->size(), 2u);
    p = halverd({"run", workflow});
    EXPECT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_EQ(propertyListFromData(p.out)->array()->size(), 1u);

    EXPECT_EQ(readFile(workflow), before) << "run never writes the workflow";
    expectSecretNowhere();
}

TEST_F(HalverdCommands, BadUsageAndBadFilesGiveOneLineAndWriteNothing) {
    writeFile(path("garbage.workflow"), "not a property list at all");
    writeFile(path("array.workflow"), dataFromPropertyList(Value(Array{}), PropertyListFormat::Xml));
    writeFile(path("v2.workflow"), dataFromPropertyList(Value(Dictionary{{"formatVersion", 2}, {"actions", Array{}}}),
                                                        PropertyListFormat::Xml));
    writeFile(path("unknown.workflow"),
              dataFromPropertyList(document({Value(Dictionary{{"bundleIdentifier", "com.example.Missing"}})}),
                                   PropertyListFormat::Xml));
    writeFile(path("env.workflow"), dataFromPropertyList(document({addUser(completeAccount("$(HALVERD_NOT_SET)"))}),
                                                         PropertyListFormat::Xml));
    Dictionary namedLater = completeAccount("");
    namedLater.set("userName", "$(FULL_NAME)");
    writeFile(path("names.workflow"), dataFromPropertyList(document({addUser(namedLater)}), PropertyListFormat::Xml));
    writeFile(path("good.workflow"),
              dataFromPropertyList(document({addUser(completeAccount(""))}), PropertyListFormat::Xml));
    writeFile(path("garbage.plist"), "\x01\x02 nothing");
    // Values that are not what their element says are refused, never read as another value.
    QByteArray badValue = readFile(path("good.workflow"));
    badValue.replace("<integer>1</integer>", "<integer>1abc</integer>");
    writeFile(path("badvalue.workflow"), badValue);
    writeFile(path("small.plist"),
              "<plist><array><dict><key>index</key>\n<integer>-9223372036854775809</integer>"
              "</dict></array></plist>");
    // The placeholder without its encryption, as parameters copied by hand may hold it.
    writeFile(path("bullets.workflow"),
              dataFromPropertyList(document({addUser(completeAccount(kPlaceholder))}), PropertyListFormat::Xml));
    // A plug-in whose library is no library.
    QDir().mkpath(path("plugins/Broken.halverdaction"));
    writeFile(path("plugins/Broken.halverdaction/definition.plist"),
              dataFromPropertyList(Value(Dictionary{{"bundleIdentifier", kAddUser}, {"library", "libBroken.so"}}),
                                   PropertyListFormat::Xml));
    writeFile(path("plugins/Broken.halverdaction/libBroken.so"), "text");

    const struct {
        QStringList args;
        std::vector<const char*> mentions;
        std::map<QString, QString> env = {};
        QByteArray input = {};
    } cases[] = {
        {{"run", "missing.workflow", "--output", "out"}, {"missing.workflow", "no such file"}},
        {{"run", "garbage.workflow", "--output", "out"}, {"garbage.workflow", "not a workflow document"}},
        {{"run", "array.workflow", "--output", "out"}, {"array.workflow", "root is an array"}},
        {{"run", "v2.workflow", "--output", "out"}, {"v2.workflow", "formatVersion 2"}},
        {{"run", "unknown.workflow", "--output", "out"}, {"unknown.workflow", "action 0", "com.example.Missing"}},
        {{"run", "good.workflow", "--output", "out"},
         {"good.workflow", "cannot load", "libBroken.so"},
         {{"HALVERD_PLUGIN_PATH", "plugins"}}},
        {{"run", "good.workflow", "--input", "garbage.plist", "--output", "out"}, {"garbage.plist"}},
        {{"run", "good.workflow", "--input", "nothing.plist", "--output", "out"}, {"nothing.plist", "no such file"}},
        {{"run", "badvalue.workflow", "--output", "out"}, {"badvalue.workflow", "holds no integer", "(line "}},
        {{"show", "badvalue.workflow"}, {"badvalue.workflow", "holds no integer", "(line "}},
        {{"run", "good.workflow", "--input", "small.plist", "--output", "out"},
         {"small.plist", "smaller than -9223372036854775808", "(line 2, column 9)"}},
        {{"run", "env.workflow", "--env", "--output", "out"}, {"env.workflow", "HALVERD_NOT_SET", "password"}},
        // Names from the environment follow the form's rules.
        {{"run", "names.workflow", "--env", "--output", "out"},
         {"names.workflow", "FULL_NAME", "at most 256"},
         {{"FULL_NAME", QString(257, u'x')}}},
        {{"run", "good.workflow", "--format", "yaml", "--output", "out"}, {"yaml"}},
        // A malformed automatic-login key would make blobs the image cannot read.
        {{"run", "good.workflow", "--output", "out"},
         {"HALVERD_AUTOLOGIN_KEY", "22 hexadecimal digits"},
         {{"HALVERD_AUTOLOGIN_KEY", "0011"}}},
        {{"run", "good.workflow", "--output", "out"},
         {"HALVERD_AUTOLOGIN_KEY"},
         {{"HALVERD_AUTOLOGIN_KEY", "00112233445566778899zz"}}},
        {{"run", "good.workflow", "--output", "out"},
         {"HALVERD_AUTOLOGIN_KEY", "nothing before or after"},
         {{"HALVERD_AUTOLOGIN_KEY", "00112233445566778899aa\n"}}},
        {{"run", "good.workflow", "--output", "out"}, {"HALVERD_AUTOLOGIN_KEY"}, {{"HALVERD_AUTOLOGIN_KEY", ""}}},
        {{"run", "good.workflow", "--output"}, {"--output"}},
        {{"run", "good.workflow", "--loud"}, {"--loud"}},
        {{"run", "good.workflow", "--output", "good.workflow"}, {"good.workflow", "never writes the workflow"}},
        {{"run", "good.workflow", "--output", "./good.workflow"}, {"never writes the workflow"}},
        {{"run", "bullets.workflow", "--output", "out"}, {"bullets.workflow", "placeholder", "--password"}},
        {{"update", "bullets.workflow"}, {"bullets.workflow", "placeholder", "--password"}},
        {{"set", "bullets.workflow", "passwordHint=x"}, {"bullets.workflow", "placeholder"}},
        {{"show", "good.workflow", "--format", "binary"}, {"binary"}},
        {{"new", "good.workflow"}, {"good.workflow", "already exists", "--force"}},
        {{"set", "good.workflow", "password=" + kSecret}, {"--password"}},
        {{"set", "good.workflow", "--bool", "password=yes"}, {"--password"}},
        {{"set", "good.workflow", "--bool", "isAdministrator=maybe"}, {"isAdministrator", "yes or no"}},
        {{"set", "good.workflow", "--action", "3", "userName=X"}, {"good.workflow", "no action 3"}},
        {{"set", "good.workflow", "--unset", "passwordCrypt"}, {"passwordCrypt"}},
        {{"set", "good.workflow", "--password"}, {"standard input", "--unset password"}},
        // A file or device piped in by mistake is not read without end.
        {{"set", "good.workflow", "--password"}, {"standard input", "no password does"}, {}, QByteArray(70000, 'p')},
        {{"set", "good.workflow", "isAdministrator=yes"}, {"isAdministrator", "--bool"}},
        {{"set", "good.workflow", "--bool", "userName=yes"}, {"userName", "userName=VALUE"}},
        {{"set", "good.workflow", "loose"}, {"KEY=VALUE", "loose"}},
        {{"set", "good.workflow"}, {"nothing to set"}},
        {{"frobnicate"}, {"frobnicate"}},
        {{"show", ""}, {"empty file name"}},
        {{"set", "", "userName=X"}, {"empty file name"}},
    };
    const QByteArray good = readFile(path("good.workflow"));
    const QByteArray bullets = readFile(path("bullets.workflow"));
    for (const auto& c : cases) {
        const std::string name = c.args.join(' ').toStdString();
        Program p = halverd(c.args, c.input, c.env);
        EXPECT_EQ(p.status, 2) << name << ": " << p.err.toStdString();
        EXPECT_EQ(p.err.count(u'\n'), 1) << name << ": " << p.err.toStdString();
        for (const char* m : c.mentions)
            EXPECT_TRUE(p.err.contains(QString::fromUtf8(m))) << name << ": " << p.err.toStdString();
        EXPECT_TRUE(p.out.isEmpty()) << name;
        EXPECT_FALSE(QFile::exists(path("out"))) << name;
        EXPECT_EQ(readFile(path("good.workflow")), good) << name;
        EXPECT_EQ(readFile(path("bullets.workflow")), bullets) << name;
    }
    // Giving the password again mends it.
    ASSERT_EQ(halverd({"set", "bullets.workflow", "--password"}, kSecret.toUtf8()).status, 0);
    EXPECT_TRUE(storedParameters(path("bullets.workflow")).contains(u"passwordCrypt"));
    expectSecretNowhere();
}

TEST_F(HalverdCommands, FailedRunPrintsItsLocalizedTextOnceAndWritesNothing) {
    writeFile(path("good.workflow"),
              dataFromPropertyList(document({addUser(completeAccount(""))}), PropertyListFormat::Xml));
    Dictionary unnamed = completeAccount("");
    unnamed.set("userName", "");
    writeFile(path("unnamed.workflow"), dataFromPropertyList(document({addUser(unnamed)}), PropertyListFormat::Xml));
    writeFile(path("string.plist"), dataFromPropertyList(Value("one item"), PropertyListFormat::Xml));
    writeFile(path("mixed.plist"),
              dataFromPropertyList(Value(Array{Value(Dictionary{}), Value(3)}), PropertyListFormat::Xml));
    writeFile(path("out.plist"), "old output");

    const struct {
        const char* workflow;
        const char* input;
        const char* key;
    } cases[] = {
        {"good.workflow", "string.plist", "invalidInputErrorMessage"},
        {"good.workflow", "mixed.plist", "invalidInputErrorMessage"},
        {"unnamed.workflow", nullptr, "userNameErrorMessage"},
    };
    for (const auto& c : cases) {
        QStringList args = {"run", c.workflow, "--output", "out.plist"};
        if (c.input) args << "--input" << c.input;
        Program p = halverd(args);
        const QString text = localized(c.key);
        ASSERT_FALSE(text.isEmpty());
        ASSERT_NE(text, QString::fromUtf8(c.key)) << "the bundle has the English text";
        EXPECT_EQ(p.status, 1) << c.key << p.err.toStdString();
        EXPECT_EQ(p.err.count(text), 1) << p.err.toStdString();
        EXPECT_EQ(readFile(path("out.plist")), "old output");
        EXPECT_TRUE(p.out.isEmpty());
    }
}

TEST_F(HalverdCommands, EnvironmentFillsVariableReferencesForTheRunOnly) {
    const QString workflow = path("pipeline.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount("$(ACCOUNT_PASSWORD)"))}),
                                             PropertyListFormat::Xml));
    const QByteArray before = readFile(workflow);

    // A well-formed automatic-login key in either case is taken.
    Program p = halverd({"run", workflow, "--env", "--format", "json"}, {},
                        {{"ACCOUNT_PASSWORD", kSecret}, {"HALVERD_AUTOLOGIN_KEY", "00112233445566778899aA"}});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_TRUE(p.out.contains("\"passwordCrypt\""));
    EXPECT_TRUE(p.out.contains("\"autologinDataBlob\""));

    // Without --env the reference would stay a reference (a password without encryption, a name
    // that is no name): the run is refused, and the line says to give --env.
    p = halverd({"run", workflow}, {}, {{"ACCOUNT_PASSWORD", kSecret}});
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("\"password\" is the variable reference $(ACCOUNT_PASSWORD); run with --env"))
        << p.err.toStdString();
    EXPECT_TRUE(p.out.isEmpty());
    const QString named = path("named.workflow");
    ASSERT_TRUE(QFile::copy(workflow, named));
    ASSERT_EQ(halverd({"set", named, "userName=$(FULL_NAME)"}).status, 0);
    p = halverd({"run", named, "--output", "out"});
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("--env")) << p.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("out")));

    // Saving keeps the reference as it is: it is no password in the clear.
    ASSERT_EQ(halverd({"update", workflow}).status, 0);
    EXPECT_EQ(storedParameters(workflow).value(u"password"), Value("$(ACCOUNT_PASSWORD)"));
    EXPECT_FALSE(storedParameters(workflow).contains(u"passwordCrypt"));
    EXPECT_EQ(propertyListFromData(readFile(workflow)), propertyListFromData(before));
    expectSecretNowhere();
}

TEST_F(HalverdCommands, HandEditedClearPasswordIsNeverShownAndEncryptedOnSave) {
    const QString workflow = path("edited.workflow");
    const Value root(Dictionary{{"formatVersion", 1},
                                {"editorState", Dictionary{{"window", "10 10 400 300"}}},
                                {"actions", Array{Value(Dictionary{{"bundleIdentifier", kAddUser},
                                                                   {"note", "kept"},
                                                                   {"parameters", completeAccount(kSecret)}})}}});
    writeFile(workflow, dataFromPropertyList(root, PropertyListFormat::Xml));

    for (const char* format : {"xml", "json"}) {
        Program p = halverd({"show", workflow, "--format", format});
        EXPECT_EQ(p.status, 0);
        EXPECT_TRUE(p.out.contains(kPlaceholder.toUtf8())) << format;
        EXPECT_FALSE(p.out.contains(kSecret.toUtf8())) << format;
    }
    ASSERT_EQ(halverd({"update", workflow}).status, 0);
    EXPECT_EQ(storedParameters(workflow).value(u"password"), Value(kPlaceholder));
    Expected<Value> saved = propertyListFromData(readFile(workflow));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->dictionary()->value(u"editorState"), root.dictionary()->value(u"editorState"));
    EXPECT_EQ(saved->dictionary()->value(u"actions").array()->front().dictionary()->value(u"note"), Value("kept"));

    // A clear password beside a stored encryption cannot be told apart from a mistake: the
    // document is left as it is.
    Dictionary both = storedParameters(workflow);
    both.set("password", kSecret);
    writeFile(workflow, dataFromPropertyList(document({addUser(both)}), PropertyListFormat::Xml));
    const QByteArray before = readFile(workflow);
    Program p = halverd({"set", workflow, "passwordHint=x"});
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("--password")) << p.err.toStdString();
    EXPECT_EQ(readFile(workflow), before);
    // A password of another kind than text is no placeholder either: never shown, never saved.
    Dictionary number = completeAccount("");
    number.set("password", int64_t(987654));
    writeFile(workflow, dataFromPropertyList(document({addUser(number)}), PropertyListFormat::Xml));
    const QByteArray numbered = readFile(workflow);
    p = halverd({"show", workflow});
    EXPECT_EQ(p.status, 0);
    EXPECT_FALSE(p.out.contains("987654")) << p.out.toStdString();
    EXPECT_TRUE(p.out.contains(kPlaceholder.toUtf8()));
    p = halverd({"update", workflow});
    EXPECT_EQ(p.status, 2);
    EXPECT_FALSE(p.err.contains("987654"));
    EXPECT_EQ(readFile(workflow), numbered);
    // Only the temporary fixture itself holds the secret now.
    QFile::remove(workflow);
    expectSecretNowhere();
}

TEST_F(HalverdCommands, ItemsThatXmlCannotHoldAreRefusedForXmlOutputOnly) {
    const QString workflow = path("items.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount(""))}), PropertyListFormat::Xml));
    const QString input = path("bell.plist");
    writeFile(input, dataFromPropertyList(Value(Array{Value(Dictionary{{"note", QString("ding\x07")}})}),
                                          PropertyListFormat::Binary));
    Program p = halverd({"run", workflow, "--input", input, "--output", "out"});
    EXPECT_EQ(p.status, 2) << p.err.toStdString();
    EXPECT_TRUE(p.err.contains("\"note\" holds the character U+0007")) << p.err.toStdString();
    EXPECT_TRUE(p.err.contains("--format binary or json")) << p.err.toStdString();
    EXPECT_FALSE(QFile::exists(path("out")));
    p = halverd({"run", workflow, "--input", input, "--format", "binary", "--output", "out"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    Expected<Value> out = propertyListFromData(readFile(path("out")));
    ASSERT_TRUE(out && out->array());
    EXPECT_EQ(out->array()->front().dictionary()->value(u"note"), Value(QString("ding\x07")));
}

TEST_F(HalverdCommands, APasswordReferenceIsStoredForRunEnvToFillIn) {
    const QString workflow = path("w.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "userName=Jane Doe", "userImagePath=/p.png"}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "--password"}, "the old one").status, 0);
    Program p = halverd({"set", workflow, "--password-reference", "ACCOUNT_PASSWORD"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_EQ(storedParameters(workflow).value(u"password"), Value("$(ACCOUNT_PASSWORD)"));
    EXPECT_FALSE(storedParameters(workflow).contains(u"passwordCrypt")) << "the old encryption goes";
    p = halverd({"run", workflow, "--env", "--format", "json"}, {}, {{"ACCOUNT_PASSWORD", kSecret}});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_TRUE(p.out.contains("\"passwordCrypt\"")) << p.out.toStdString();

    const QByteArray before = readFile(workflow);
    const QStringList refused[] = {
        {"--password-reference", "1PASSWORD"},
        {"--password-reference", "$(PASSWORD)"},
        {"--password-reference="},
        {"--password-reference", "A", "--password"},
        {"--password-reference", "A", "--unset", "password"},
    };
    for (const QStringList& args : refused) {
        p = halverd(QStringList{"set", workflow} + args, "typed");
        EXPECT_EQ(p.status, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.err.contains("--password-reference")) << p.err.toStdString();
    }
    EXPECT_EQ(readFile(workflow), before);
}

TEST_F(HalverdCommands, HelpCommandPrintsWhatHelpOptionsPrint) {
    EXPECT_EQ(halverd({"help"}).out, halverd({"--help"}).out);
    for (const char* command : {"run", "set", "languages", "edit", "actions"}) {
        const Program help = halverd({"help", command});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out, halverd({command, "--help"}).out) << command;
    }
    EXPECT_TRUE(halverd({"help", "help"}).out.startsWith("usage: halverd help [COMMAND]"));
    for (const QStringList& args : {QStringList{"help", "frobnicate"}, QStringList{"help", "run", "set"}}) {
        const Program p = halverd(args);
        EXPECT_EQ(p.status, 2);
        EXPECT_TRUE(p.out.isEmpty());
        EXPECT_TRUE(p.err.startsWith("halverd: help: ")) << p.err.toStdString();
    }
}

TEST_F(HalverdCommands, AFullNameGivenAsAVariableReferenceSuggestsNoShortNameUntilItIsFilledIn) {
    const QString workflow = path("names.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "userName=$(FULL_NAME)", "userImagePath=/p.png"}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "--password"}, "secret").status, 0);
    EXPECT_EQ(storedParameters(workflow).value(u"userName"), Value("$(FULL_NAME)"));
    EXPECT_EQ(storedParameters(workflow).value(u"shortName").toString(), QString());
    // Filled in by run --env, the full name suggests the short name as set would, for the run only.
    const QByteArray before = readFile(workflow);
    Program p = halverd({"run", workflow, "--env", "--format", "json"}, {}, {{"FULL_NAME", "Jane Doe"}});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_TRUE(p.out.contains("\"shortName\": \"janedoe\"")) << p.out.toStdString();
    EXPECT_EQ(readFile(workflow), before);
    ASSERT_EQ(halverd({"set", workflow, "userName=Jane Doe"}).status, 0);
    EXPECT_EQ(storedParameters(workflow).value(u"shortName"), Value("janedoe"));
}

TEST_F(HalverdCommands, FailedWritesLeaveTheOldFilesWhole) {
    const QString workflow = path("w.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "userName=Jane Doe", "shortName=jane", "userImagePath=/p.png"}).status, 0);
    const QByteArray document = readFile(workflow);
    writeFile(path("out.plist"), "old output");

    const QStringList commands[] = {
        {"run", workflow, "--output", "out.plist"},
        {"set", workflow, "passwordHint=a hint long enough to pass the limit"},
        {"update", workflow},
        {"new", workflow, "--force"},
        {"run", workflow, "--output", "out.plist", "--format", "json"},
    };
    for (const QStringList& args : commands) {
        Program p = halverd(args, {}, {}, /*limitFileSize=*/true);
        EXPECT_EQ(p.status, 2) << args.join(' ').toStdString() << p.err.toStdString();
        EXPECT_EQ(p.err.count(u'\n'), 1) << p.err.toStdString();
        // The line names the cause, even where a write fails after a part of it went through.
        EXPECT_TRUE(p.err.contains(QString::fromLocal8Bit(std::strerror(EFBIG)))) << p.err.toStdString();
        EXPECT_EQ(readFile(workflow), document) << args.join(' ').toStdString();
        EXPECT_EQ(readFile(path("out.plist")), "old output");
    }
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(left, (QStringList{"out.plist", "w.workflow"})) << "no temporary file stays behind";
}

TEST_F(HalverdCommands, HelpVersionAndActions) {
    for (const char* command : {"run", "new", "set", "update", "show", "actions", "languages", "edit"}) {
        for (const char* help : {"--help", "-h"}) {
            Program p = halverd({command, help});
            EXPECT_EQ(p.status, 0) << command << " " << help << ": " << p.err.toStdString();
            EXPECT_TRUE(p.out.startsWith(QByteArray("usage: halverd ") + command)) << p.out.toStdString();
        }
    }
    Program p = halverd({"--help"});
    EXPECT_EQ(p.status, 0);
    for (const char* command : {"run", "new", "set", "update", "show", "languages", "edit", "actions"})
        EXPECT_TRUE(p.out.contains(QByteArray("  ") + command + " ")) << command;
    p = halverd({});
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.startsWith("usage: halverd"));
    p = halverd({"--version"});
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(p.out.startsWith("halverd ")) << p.out.toStdString();
    p = halverd({"actions"});
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(p.out.startsWith("com.zelmor.halverd.action.AccountOptions\tAccount Options\t")) << p.out.toStdString();
    EXPECT_TRUE(p.out.contains(("\n" + kAddUser + "\t").toUtf8())) << p.out.toStdString();
}

// In German and French every line of the help is translated (no line is the English one), an
// error too; "C" and an unknown language give the English texts, which the manual pages are
// made from.
TEST_F(HalverdCommands, HelpAndMessagesSpeakTheUsersLanguage) {
    const QList<QStringList> helps = {
        {"--help"},         {"run", "--help"},     {"new", "--help"},    {"set", "--help"},    {"update", "--help"},
        {"show", "--help"}, {"add", "--help"},     {"remove", "--help"}, {"export", "--help"}, {"languages", "--help"},
        {"edit", "--help"}, {"actions", "--help"}, {"help", "--help"}};
    for (const QStringList& args : helps) {
        const Program english = halverd(args);
        ASSERT_EQ(english.status, 0);
        EXPECT_EQ(halverd(args, {}, {{"LANGUAGE", "C"}}).out, english.out);
        EXPECT_EQ(halverd(args, {}, {{"LANGUAGE", "xx"}}).out, english.out);
        QSet<QByteArray> englishLines;
        for (const QByteArray& line : english.out.split('\n'))
            if (!line.trimmed().isEmpty()) englishLines.insert(line);
        for (const char* language : {"de", "fr"}) {
            const Program translated = halverd(args, {}, {{"LANGUAGE", language}});
            EXPECT_EQ(translated.status, 0);
            for (const QByteArray& line : translated.out.split('\n'))
                EXPECT_FALSE(englishLines.contains(line)) << language << " " << args.join(' ').toStdString()
                                                          << ": the line stays English: " << line.toStdString();
        }
    }
    EXPECT_EQ(halverd({"run"}, {}, {{"LANGUAGE", "de"}}).err.toStdString(),
              "halverd: run: genau ein ARBEITSABLAUF erwartet (siehe „halverd run --help“)\n");
    EXPECT_EQ(halverd({"frob"}, {}, {{"LANGUAGE", "fr"}}).err.toStdString(),
              "halverd: commande inconnue «\u00a0frob\u00a0» (voir «\u00a0halverd --help\u00a0»)\n");
    // A malformed automatic-login key is refused in the user's language, all of the line.
    writeFile(path("w.workflow"),
              dataFromPropertyList(document({addUser(completeAccount(""))}), PropertyListFormat::Xml));
    const std::pair<const char*, const char*> refusals[] = {
        {"de",
         "halverd: HALVERD_AUTOLOGIN_KEY muss aus genau 22 Hexadezimalziffern (11 Bytes) bestehen, ohne etwas "
         "davor oder danach; es wurde nichts ausgef\u00fchrt\n"},
        {"fr",
         "halverd: HALVERD_AUTOLOGIN_KEY doit compter exactement 22 chiffres hexad\u00e9cimaux (11 octets), sans "
         "rien avant ni apr\u00e8s\u00a0; rien n\u2019a \u00e9t\u00e9 ex\u00e9cut\u00e9\n"},
    };
    for (const auto& [language, line] : refusals) {
        const Program p =
            halverd({"run", path("w.workflow")}, {}, {{"LANGUAGE", language}, {"HALVERD_AUTOLOGIN_KEY", "zz"}});
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.err.toStdString(), line);
    }
}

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
    EXPECT_TRUE(err.startsWith("halverd edit: the editor is not installed: install the package halverd-editor"))
        << err.toStdString();
}

// The automatic-login key of the tests, and the password a blob made with it holds.
const char kBlobKeyHex[] = "0102030405060708090a0b";
QByteArray passwordInBlob(const Value& blob) {
    const QByteArray* data = blob.data();
    if (!data) return {};
    const QByteArray key = QByteArray::fromHex(kBlobKeyHex);
    QByteArray clear;
    for (qsizetype i = 0; i < data->size(); ++i) {
        const char c = char((*data)[i] ^ key[i % key.size()]);
        if (c == '\0') break;
        clear += c;
    }
    return clear;
}
Value firstRecordBlob(const QByteArray& items) {
    Expected<Value> parsed = propertyListFromData(items);
    if (!parsed || !parsed->array() || parsed->array()->empty()) return {};
    const Value records = parsed->array()->front().dictionary()->value(u"kUserArrayKey");
    if (!records.array() || records.array()->empty()) return {};
    return records.array()->front().dictionary()->value(u"autologinDataBlob");
}

TEST_F(HalverdCommands, OutputsThatAreNoRegularFileAreWrittenStraightThrough) {
    const QString workflow = path("w.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount("$(PW)"))}), PropertyListFormat::Xml));
    const std::map<QString, QString> env = {{"PW", kSecret}};
    // Standard output is a pipe here, as in a pipeline; the link is what /dev/stdout is, made in
    // the test's own folder.
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/fd/1"), path("stdout")));
    Program p = halverd({"run", workflow, "--env", "--output", path("stdout")}, {}, env);
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_TRUE(firstRecordBlob(p.out).isData());
    // A device node of the test's own in place of /dev/null stays a device.
    if (::geteuid() == 0) {
        const QByteArray null = QFile::encodeName(path("null"));
        ASSERT_EQ(::mknod(null.constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
        p = halverd({"run", workflow, "--env", "--output", "null"}, {}, env);
        EXPECT_EQ(p.status, 0) << p.err.toStdString();
        struct stat status {};
        ASSERT_EQ(::lstat(null.constData(), &status), 0);
        EXPECT_TRUE(S_ISCHR(status.st_mode));
        // One that is always full: the one line of a failed write.
        const QByteArray full = QFile::encodeName(path("full"));
        ASSERT_EQ(::mknod(full.constData(), S_IFCHR | 0666, makedev(1, 7)), 0);
        p = halverd({"run", workflow, "--env", "--output", "full"}, {}, env);
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.err.count(u'\n'), 1) << p.err.toStdString();
        EXPECT_TRUE(p.err.contains("full: cannot be written: No space left on device")) << p.err.toStdString();
    }
    QDir().mkpath(path("folder"));
    p = halverd({"run", workflow, "--env", "--output", "folder"}, {}, env);
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("folder: cannot be written: is a folder")) << p.err.toStdString();
    EXPECT_TRUE(QFileInfo(path("folder")).isDir());
}

TEST_F(HalverdCommands, WritersOfOneWorkflowTakeTurns) {
    const QString workflow = path("w.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    // The test holds the workflow's lock, as a writer in the middle of its turn would.
    // Close-on-exec: a lock the writer inherited would be its own.
    const int held = ::open(QFile::encodeName(workflow).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    QProcess writer;
    QProcessEnvironment env;
    env.insert("HALVERD_KEY_FILE", path("config/crypto.key"));
    env.insert("HALVERD_TRACE", "off");
    env.insert("HALVERD_PLUGIN_PATH", QStringLiteral(HALVERD_BUILD_PLUGIN_DIR));
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (QProcessEnvironment::systemEnvironment().contains(name))
            env.insert(name, QProcessEnvironment::systemEnvironment().value(name));
    writer.setProcessEnvironment(env);
    writer.start(QStringLiteral(HALVERD_BINARY), {"set", workflow, "passwordHint=from the second writer"});
    ASSERT_TRUE(writer.waitForStarted());
    const QString pid = QString::number(writer.processId());
    // The kernel lists a writer that waits for a lock with an arrow.
    auto waitsForTheLock = [&] {
        QFile locks(QStringLiteral("/proc/locks"));
        if (!locks.open(QIODevice::ReadOnly)) return false;
        for (const QByteArray& line : locks.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 5 && fields[1] == "->" && fields[2] == "FLOCK" && fields[5] == pid.toLatin1())
                return true;
        }
        return false;
    };
    bool waiting = false;
    while (!waiting && writer.state() != QProcess::NotRunning) {
        waiting = waitsForTheLock();
        if (!waiting) writer.waitForFinished(10);
    }
    ASSERT_TRUE(waiting) << "the second writer did not wait: " << writer.readAllStandardError().toStdString();

    // The first writer's turn: a new version renamed in place, then the lock let go.
    Dictionary parameters = storedParameters(workflow);
    parameters.set("userName", "From The First Writer");
    writeFile(path("next"), dataFromPropertyList(document({addUser(parameters)}), PropertyListFormat::Xml));
    ASSERT_TRUE(QFile::rename(path("next"), path("w.tmp")));
    ASSERT_EQ(::rename(QFile::encodeName(path("w.tmp")).constData(), QFile::encodeName(workflow).constData()), 0);
    ::close(held);

    ASSERT_TRUE(writer.waitForFinished(120000));
    EXPECT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
    const Dictionary both = storedParameters(workflow);
    EXPECT_EQ(both.value(u"userName"), Value("From The First Writer")) << "the second writer read the new version";
    EXPECT_EQ(both.value(u"passwordHint"), Value("from the second writer"));
}

TEST_F(HalverdCommands, AStoredPasswordThatDoesNotDecryptFailsTheRunSayingWhy) {
    const QString workflow = path("w.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount(""))}), PropertyListFormat::Xml));
    ASSERT_EQ(halverd({"set", workflow, "--password"}, kSecret.toUtf8()).status, 0);
    const QByteArray crypt = *storedParameters(workflow).value(u"passwordCrypt").data();
    const QByteArray key = readFile(path("config/crypto.key"));
    auto withCrypt = [&](const char* name, const QByteArray& data) {
        Dictionary parameters = storedParameters(workflow);
        parameters.set("passwordCrypt", data);
        writeFile(path(name), dataFromPropertyList(document({addUser(parameters)}), PropertyListFormat::Xml));
    };
    QByteArray flipped = crypt;
    flipped[flipped.size() - 1] = char(flipped[flipped.size() - 1] ^ 0x01);
    withCrypt("flipped.workflow", flipped);
    withCrypt("truncated.workflow", crypt.left(crypt.size() - 3));
    withCrypt("short.workflow", crypt.left(10));
    QDir().mkpath(path("other"));
    writeFile(path("other/crypto.key"), QByteArray(64, 'c') + "\n");
    QFile::setPermissions(path("other/crypto.key"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    writeFile(path("open.key"), key);
    QFile::setPermissions(path("open.key"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    writeFile(path("empty.key"), "");
    QFile::setPermissions(path("empty.key"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    writeFile(path("out.plist"), "old output");

    const struct {
        const char* workflow;
        QString keyFile;
        const char* why;
    } cases[] = {
        {"flipped.workflow", {}, "another key"},
        {"truncated.workflow", {}, "another key"},
        {"short.workflow", {}, "damaged"},
        {"w.workflow", path("other/crypto.key"), "another key"},
        {"w.workflow", path("missing.key"), "there is no key file"},
        {"w.workflow", path("empty.key"), "holds 0 bytes"},
        {"w.workflow", path("open.key"), "others than its owner"},
    };
    for (const auto& c : cases) {
        std::map<QString, QString> env;
        if (!c.keyFile.isEmpty()) env["HALVERD_KEY_FILE"] = c.keyFile;
        Program p = halverd({"run", c.workflow, "--output", "out.plist"}, {}, env);
        EXPECT_EQ(p.status, 1) << c.workflow << " " << p.err.toStdString();
        const QStringList lines = p.err.trimmed().split(u'\n');
        ASSERT_EQ(lines.size(), 2) << p.err.toStdString();
        EXPECT_TRUE(lines[0].contains(localized("passwordErrorText"))) << p.err.toStdString();
        EXPECT_TRUE(lines[1].contains("does not decrypt") && lines[1].contains(c.why)) << p.err.toStdString();
        EXPECT_TRUE(lines[1].contains("set HALVERD_KEY_FILE to the key file")) << p.err.toStdString();
        EXPECT_EQ(readFile(path("out.plist")), "old output");
        EXPECT_TRUE(p.out.isEmpty());
    }
    // Under sudo the line names the key file in force and the calling user's, and how to give that.
    const passwd* caller = getpwuid(getuid());
    ASSERT_TRUE(caller && caller->pw_dir);
    for (const QString& inForce : {path("missing.key"), path("other/crypto.key")}) {
        Program p = halverd({"run", "w.workflow", "--output", "out.plist"}, {},
                            {{"HALVERD_KEY_FILE", inForce}, {"SUDO_USER", QString::fromLocal8Bit(caller->pw_name)}});
        EXPECT_EQ(p.status, 1);
        const QString callers = QString::fromLocal8Bit(caller->pw_dir) + "/.config/halverd/crypto.key";
        EXPECT_TRUE(p.err.contains(inForce) && p.err.contains(callers)) << p.err.toStdString();
        EXPECT_TRUE(p.err.contains("'sudo HALVERD_KEY_FILE=" + callers + " halverd run")) << p.err.toStdString();
    }
    EXPECT_EQ(readFile(path("config/crypto.key")), key) << "the key in force is never replaced";
    EXPECT_FALSE(QFileInfo::exists(path("missing.key"))) << "a run makes no key to decrypt with";
    expectSecretNowhere();
}

TEST_F(HalverdCommands, AGivenPasswordIsEncryptedWhateverItsShapeAndReplacesTheStoredOne) {
    const std::map<QString, QString> key = {{"HALVERD_AUTOLOGIN_KEY", kBlobKeyHex}};
    const QString workflow = path("w.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount(""))}), PropertyListFormat::Xml));
    // Read through --password, text shaped like a reference or like the placeholder is a password.
    for (const QString& given : {QStringLiteral("$(NOT_A_VARIABLE)"), kPlaceholder}) {
        Program p = halverd({"set", workflow, "--password"}, given.toUtf8() + "\n");
        ASSERT_EQ(p.status, 0) << p.err.toStdString();
        const Dictionary stored = storedParameters(workflow);
        EXPECT_EQ(stored.value(u"password"), Value(kPlaceholder));
        ASSERT_TRUE(stored.value(u"passwordCrypt").isData());
        if (given != kPlaceholder) {
            EXPECT_FALSE(readFile(workflow).contains(given.toUtf8()));
        }
        p = halverd({"run", workflow}, {}, key);
        ASSERT_EQ(p.status, 0) << p.err.toStdString();
        EXPECT_EQ(passwordInBlob(firstRecordBlob(p.out)), given.toUtf8());
    }

    // A reference filled by --env replaces whatever encryption the document still holds.
    ASSERT_EQ(halverd({"set", workflow, "--password"}, "the old password").status, 0);
    Dictionary parameters = storedParameters(workflow);
    parameters.set("password", "$(PW)");
    writeFile(workflow, dataFromPropertyList(document({addUser(parameters)}), PropertyListFormat::Xml));
    std::map<QString, QString> env = key;
    env["PW"] = kSecret;
    Program p = halverd({"run", workflow, "--env"}, {}, env);
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_EQ(passwordInBlob(firstRecordBlob(p.out)), kSecret.toUtf8());
    // Set but empty is refused as unset is.
    env["PW"] = "";
    p = halverd({"run", workflow, "--env"}, {}, env);
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("PW, which is empty")) << p.err.toStdString();
    EXPECT_TRUE(p.out.isEmpty());
    EXPECT_FALSE(seen.contains(kSecret.toUtf8()));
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

// A workflow that the add-user and create-accounts actions make together.
TEST_F(HalverdCommands, AddRemoveAndExport) {
    const QString workflow = path("jane.workflow");
    const QString accounts = QStringLiteral("com.zelmor.halverd.action.CreateAccounts");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "userName=Jane Doe", "shortName=jane", "userLanguage=de",
                       "passwordHint=the usual", "--bool", "isAdministrator=yes", "--bool", "autoLoginUser=yes"})
                  .status,
              0);
    ASSERT_EQ(halverd({"set", workflow, "--password"}, kSecret.toUtf8()).status, 0);

    Program p = halverd({"add", workflow, accounts});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_EQ(
        storedParameters(workflow, 1),
        (Dictionary{{"imageRoot", ""}, {"adminGroup", ""}, {"allowRunningSystem", false}, {"autoLoginSession", ""}}));
    ASSERT_EQ(halverd({"set", workflow, "--action", "1", "adminGroup=wheel"}).status, 0);
    ASSERT_EQ(halverd({"add", workflow, accounts, "--at", "0"}).status, 0);
    EXPECT_EQ(storedParameters(workflow, 1).value(u"shortName"), Value("jane"));
    ASSERT_EQ(halverd({"remove", workflow, "0"}).status, 0);
    EXPECT_EQ(storedParameters(workflow, 0).value(u"shortName"), Value("jane"));
    EXPECT_EQ(storedParameters(workflow, 1).value(u"adminGroup"), Value("wheel"));

    // Refusals change nothing.
    const QByteArray before = readFile(workflow);
    const std::pair<QStringList, const char*> refused[] = {
        {{"add", workflow, "com.example.none"}, "no action plug-in 'com.example.none'"},
        {{"add", workflow, accounts, "--at", "3"}, "past the end"},
        {{"add", workflow, accounts, "--at", "-1"}, "--at expects a number"},
        {{"add", workflow}, "expected WORKFLOW and BUNDLE-ID"},
        {{"remove", workflow, "2"}, "there is no action 2"},
        {{"remove", workflow, "x"}, "N must be a number"},
        {{"export", workflow}, "--as cloud-init, --as systemd-user or --as systemd-userdb"},
        {{"export", workflow, "--as", "yaml"}, "unknown format 'yaml'"},
        {{"export", workflow, "--as", "cloud-init", "--action", "1"}, "action 1 is no add-user action"},
        {{"export", workflow, "--as", "cloud-init", "--output", workflow}, "is the workflow itself"},
    };
    for (const auto& [args, says] : refused) {
        p = halverd(args);
        EXPECT_EQ(p.status, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.err.contains(QString::fromUtf8(says))) << p.err.toStdString();
    }
    EXPECT_EQ(readFile(workflow), before);

    // cloud-init's own schema check takes the user data; the file is the owner's alone.
    p = halverd({"export", workflow, "--as", "cloud-init", "--output", "user-data"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    const QByteArray userData = readFile(path("user-data"));
    EXPECT_TRUE(userData.startsWith("#cloud-config\nusers:\n  - name: \"jane\"\n")) << userData.constData();
    EXPECT_TRUE(userData.contains("    groups: [\"wheel\"]\n    hashed_passwd: \"$y$"));
    EXPECT_TRUE(userData.contains("    lock_passwd: false\n"));
    EXPECT_EQ(QFileInfo(path("user-data")).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    // So is a file that was there before, readable by all, also when it is reached through a link.
    writeFile(path("shared-data"), "old\n");
    ::chmod(QFile::encodeName(path("shared-data")).constData(), 0644);
    ASSERT_TRUE(QFile::link(path("shared-data"), path("data-link")));
    p = halverd({"export", workflow, "--as", "cloud-init", "--output", "data-link"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_TRUE(QFileInfo(path("data-link")).isSymLink());
    EXPECT_EQ(readFile(path("shared-data")).left(13), QByteArray("#cloud-config"));
    EXPECT_EQ(QFileInfo(path("shared-data")).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    QProcess schema;
    schema.setProcessChannelMode(QProcess::MergedChannels);
    schema.start(QStringLiteral("cloud-init"), {"schema", "--config-file", path("user-data")});
    ASSERT_TRUE(schema.waitForFinished(120000));
    EXPECT_EQ(schema.exitCode(), 0) << schema.readAll().toStdString();

    p = halverd({"export", workflow, "--as", "systemd-user"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    const QJsonObject record = QJsonDocument::fromJson(p.out).object();
    EXPECT_EQ(record.value("userName").toString(), "jane");
    EXPECT_EQ(record.value("realName").toString(), "Jane Doe");
    EXPECT_EQ(record.value("memberOf").toArray(), QJsonArray{"wheel"});
    EXPECT_EQ(record.value("preferredLanguage").toString(), "de_DE.UTF-8");
    EXPECT_EQ(record.value("autoLogin"), QJsonValue(true));
    const QJsonObject privileged = record.value("privileged").toObject();
    EXPECT_EQ(privileged.value("passwordHint").toString(), "the usual");
    const QByteArray hash = privileged.value("hashedPassword").toArray().first().toString().toUtf8();
    EXPECT_EQ(QByteArray(crypt(kSecret.toUtf8().constData(), hash.constData())), hash);

    // Another key: the password does not decrypt, and nothing is written.
    p = halverd({"export", workflow, "--as", "cloud-init", "--output", "other"}, {},
                {{"HALVERD_KEY_FILE", path("config/other.key")}});
    EXPECT_EQ(p.status, 1);
    EXPECT_TRUE(p.err.contains("does not decrypt with the key in force")) << p.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("other")));

    // A value the pipeline fills in later is not exported as the reference itself.
    const QString later = path("later.workflow");
    ASSERT_TRUE(QFile::copy(workflow, later));
    ASSERT_EQ(halverd({"set", later, "userName=$(FULL_NAME)"}).status, 0);
    p = halverd({"export", later, "--as", "cloud-init"});
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("\"userName\" is the variable reference $(FULL_NAME)")) << p.err.toStdString();
    EXPECT_TRUE(p.out.isEmpty());

    // An empty password is never exported.
    ASSERT_EQ(halverd({"set", workflow, "--unset", "password"}).status, 0);
    p = halverd({"export", workflow, "--as", "systemd-user"});
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("the password is empty")) << p.err.toStdString();
    EXPECT_TRUE(p.out.isEmpty());

    for (const char* command : {"add", "remove", "export"}) {
        p = halverd({command, "--help"});
        EXPECT_EQ(p.status, 0);
        EXPECT_TRUE(p.out.startsWith(QByteArray("usage: halverd ") + command)) << command;
    }
    expectSecretNowhere();
}

// export writes only a name that Create Accounts would make for a new person, and its one line
// stays one line whatever the name holds.
TEST_F(HalverdCommands, ExportRefusesANameNoAccountCouldHave) {
    for (const QString& name :
         {QStringLiteral("-r"), QStringLiteral("root"), QStringLiteral("a:b"), QStringLiteral("jane\nroot:x:0:0")}) {
        Dictionary account = completeAccount("");
        account.set(QStringLiteral("shortName"), name);
        writeFile(path("named.workflow"), dataFromPropertyList(document({addUser(account)}), PropertyListFormat::Xml));
        const Program p = halverd({"export", path("named.workflow"), "--as", "cloud-init"});
        EXPECT_EQ(p.status, 2) << name.toStdString();
        EXPECT_TRUE(p.out.isEmpty());
        EXPECT_TRUE(p.err.contains(QStringLiteral("is no login name for a new account"))) << p.err.toStdString();
        EXPECT_EQ(p.err.count(u'\n'), 1) << p.err.toStdString();
    }
    const Program p = halverd({"export", path("named.workflow"), "--as", "cloud-init"});
    EXPECT_TRUE(p.err.contains(QStringLiteral("\"jane\\nroot:x:0:0\""))) << p.err.toStdString();
}

// The account options and the administrators' group reach every export through the actions
// after the account's maker; the userdb drop-in pair is what systemd's own reader takes.
TEST_F(HalverdCommands, ExportCarriesTheAccountOptions) {
    const QString workflow = path("options.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "userName=Jane Doe", "shortName=jane", "--bool", "isAdministrator=yes"}).status,
              0);
    ASSERT_EQ(halverd({"set", workflow, "--password"}, kSecret.toUtf8()).status, 0);
    ASSERT_EQ(halverd({"add", workflow, "com.zelmor.halverd.action.CreateAccounts"}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "--action", "1", "adminGroup=wheel"}).status, 0);
    // Without options, the user data is what it always was.
    Program p = halverd({"export", workflow, "--as", "cloud-init"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    const QString plain = QString::fromUtf8(p.out).remove(QRegularExpression(QStringLiteral("\\$y\\$[^\"]*")));
    EXPECT_EQ(plain,
              "#cloud-config\nusers:\n  - name: \"jane\"\n    gecos: \"Jane Doe\"\n    groups: [\"wheel\"]\n"
              "    hashed_passwd: \"\"\n    lock_passwd: false\n");

    ASSERT_EQ(halverd({"add", workflow, "com.zelmor.halverd.action.AccountOptions"}).status, 0);
    // Options for another account add nothing to this one.
    ASSERT_EQ(halverd({"set", workflow, "--action", "2", "shortName=sam", "loginShell=/bin/zsh"}).status, 0);
    p = halverd({"export", workflow, "--as", "cloud-init"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_EQ(QString::fromUtf8(p.out).remove(QRegularExpression(QStringLiteral("\\$y\\$[^\"]*"))), plain);

    QString key;
    QTemporaryDir keys;
    if (QFileInfo(QStringLiteral("/usr/bin/ssh-keygen")).isExecutable()) {
        QProcess keygen;
        keygen.start("/usr/bin/ssh-keygen",
                     {"-q", "-t", "ed25519", "-N", "", "-C", "jane@laptop", "-f", keys.filePath("id")});
        ASSERT_TRUE(keygen.waitForFinished(60000));
        key = QString::fromUtf8(readFile(keys.filePath("id.pub"))).trimmed();
    }
    ASSERT_EQ(
        halverd({"set", workflow, "--action", "2", "shortName=", "loginShell=/bin/bash", "extraGroups=audio, video",
                 "userID=1500", "authorizedKeys=" + key, "--bool", "expirePassword=yes", "--bool", "lockPassword=yes"})
            .status,
        0);

    p = halverd({"export", workflow, "--as", "cloud-init", "--output", "user-data"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    const QByteArray userData = readFile(path("user-data"));
    EXPECT_TRUE(
        userData.contains("    groups: [\"wheel\", \"audio\", \"video\"]\n    shell: \"/bin/bash\"\n    uid: 1500\n"))
        << userData.constData();
    if (!key.isEmpty()) {
        EXPECT_TRUE(userData.contains("    ssh_authorized_keys: [\"" + key.toUtf8() + "\"]\n"));
    }
    EXPECT_TRUE(
        userData.contains("    lock_passwd: true\nchpasswd:\n  expire: true\n  users:\n    - name: \"jane\"\n"
                          "      type: hash\n      password: \"!$y$"))
        << userData.constData();
    if (!QStandardPaths::findExecutable(QStringLiteral("cloud-init")).isEmpty()) {
        QProcess schema;
        schema.setProcessChannelMode(QProcess::MergedChannels);
        schema.start(QStringLiteral("cloud-init"), {"schema", "--config-file", path("user-data")});
        ASSERT_TRUE(schema.waitForFinished(120000));
        EXPECT_EQ(schema.exitCode(), 0) << schema.readAll().toStdString();
    }

    p = halverd({"export", workflow, "--as", "systemd-user"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    QJsonObject record = QJsonDocument::fromJson(p.out).object();
    EXPECT_EQ(record.value("memberOf").toArray(), (QJsonArray{"wheel", "audio", "video"}));
    EXPECT_EQ(record.value("shell").toString(), "/bin/bash");
    EXPECT_EQ(record.value("uid").toInteger(), 1500);
    EXPECT_EQ(record.value("passwordChangeNow"), QJsonValue(true));
    QJsonObject privileged = record.value("privileged").toObject();
    if (!key.isEmpty()) {
        EXPECT_EQ(privileged.value("sshAuthorizedKeys").toArray(), QJsonArray{key});
    }
    // A locked password cannot be matched; unlocked, it is the password's hash.
    const QByteArray locked = privileged.value("hashedPassword").toArray().first().toString().toUtf8();
    ASSERT_TRUE(locked.startsWith("!$y$")) << locked.constData();
    EXPECT_EQ(QByteArray(crypt(kSecret.toUtf8().constData(), locked.mid(1).constData())), locked.mid(1));

    // The drop-in pair: refusals first, each writing nothing.
    ASSERT_TRUE(QDir(dir.path()).mkdir("userdb"));
    const std::pair<QStringList, const char*> refused[] = {
        {{"--as", "systemd-userdb", "--output-dir", "userdb"}, "needs --uid N and --output-dir DIR"},
        {{"--as", "systemd-userdb", "--uid", "1500"}, "needs --uid N and --output-dir DIR"},
        {{"--as", "systemd-userdb", "--uid", "0", "--output-dir", "userdb"}, "--uid expects a user ID"},
        {{"--as", "systemd-userdb", "--uid", "65535", "--output-dir", "userdb"}, "--uid expects a user ID"},
        {{"--as", "systemd-userdb", "--uid", "1500", "--output-dir", "nowhere"}, "nowhere: is no folder"},
        {{"--as", "systemd-userdb", "--uid", "1500", "--output-dir", "userdb", "--output", "x"},
         "--output does not go with"},
        {{"--as", "cloud-init", "--uid", "1500"}, "go with --as systemd-userdb only"},
        {{"--as", "systemd-userdb", "--uid", "1501", "--output-dir", "userdb"},
         "the account's user ID 1500 (an account option) is not the --uid 1501"},
    };
    for (const auto& [args, says] : refused) {
        p = halverd(QStringList{"export", workflow} + args);
        EXPECT_EQ(p.status, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.err.contains(QString::fromUtf8(says))) << p.err.toStdString();
    }
    EXPECT_TRUE(QDir(path("userdb")).isEmpty());

    // A privileged file that was there, readable by all, is replaced by one of the owner's alone.
    writeFile(path("userdb/jane.user-privileged"), "{}\n");
    ::chmod(QFile::encodeName(path("userdb/jane.user-privileged")).constData(), 0644);
    p = halverd({"export", workflow, "--as", "systemd-userdb", "--uid", "1500", "--output-dir", "userdb"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    const QJsonObject user = QJsonDocument::fromJson(readFile(path("userdb/jane.user"))).object();
    const QJsonObject secret = QJsonDocument::fromJson(readFile(path("userdb/jane.user-privileged"))).object();
    EXPECT_EQ(user.value("userName").toString(), "jane");
    EXPECT_EQ(user.value("uid").toInteger(), 1500);
    EXPECT_FALSE(user.contains("privileged"));
    EXPECT_EQ(secret.keys(), QStringList{"privileged"});
    EXPECT_EQ(secret.value("privileged").toObject().value("hashedPassword").toArray().size(), 1);
    EXPECT_EQ(QFileInfo(path("userdb/jane.user-privileged")).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_TRUE(QFileInfo(path("userdb/jane.user")).permissions() & QFileDevice::ReadOther);

    // systemd's own reader, where it can be pointed at the pair: as root, in a mount namespace of
    // its own whose /run holds only the drop-in folder.
    const QString userdbctl = QStandardPaths::findExecutable(QStringLiteral("userdbctl"));
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (::geteuid() == 0 && !userdbctl.isEmpty() && !unshare.isEmpty()) {
        QProcess reader;
        reader.setProcessChannelMode(QProcess::SeparateChannels);
        reader.start(unshare, {"--mount", "sh", "-c",
                               "mount -t tmpfs tmpfs /run && mkdir /run/userdb && cp \"$1\"/* /run/userdb/ && "
                               "SYSTEMD_LOG_LEVEL=err \"$2\" --output=json user jane",
                               "sh", path("userdb"), userdbctl});
        ASSERT_TRUE(reader.waitForFinished(60000));
        const QByteArray said = reader.readAllStandardError();
        if (reader.exitCode() == 0) {
            const QJsonObject read = QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
            EXPECT_EQ(read.value("uid").toInteger(), 1500);
            EXPECT_EQ(read.value("shell").toString(), "/bin/bash");
            EXPECT_EQ(read.value("privileged").toObject().value("hashedPassword"),
                      secret.value("privileged").toObject().value("hashedPassword"));
        } else {
            // A machine that gives no mount namespace cannot run the check; the record's shape is checked above.
            EXPECT_TRUE(said.contains("unshare") || said.contains("mount")) << said.constData();
        }
    }

    // A value still to come from the environment is not exported as its reference.
    ASSERT_EQ(halverd({"set", workflow, "--action", "2", "userID=$(JANE_UID)"}).status, 0);
    p = halverd({"export", workflow, "--as", "cloud-init"});
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("\"userID\" is the variable reference $(JANE_UID)")) << p.err.toStdString();
    EXPECT_TRUE(p.out.isEmpty());
    expectSecretNowhere();
}

TEST_F(HalverdCommands, CommandLineConventions) {
    const QString workflow = path("conventions.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "userName=Jane Doe", "userImagePath=/faces/jane.png"}).status, 0);
    const QByteArray document = readFile(workflow);

    // Short options other than -h are unknown options, never file names.
    for (const QStringList& args : {QStringList{"run", workflow, "-o", "out"}, QStringList{"show", "-x", workflow}}) {
        Program p = halverd(args);
        EXPECT_EQ(p.status, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.err.contains("unknown option -")) << p.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(path("out")));
    }

    // "-" as WORKFLOW: read from standard input by the commands that only read it.
    Program p = halverd({"show", "-"}, document);
    EXPECT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_EQ(p.out, document);
    p = halverd({"run", "-", "--format", "json"}, document);
    EXPECT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_TRUE(p.out.contains("\"shortName\": \"janedoe\"")) << p.out.toStdString();
    p = halverd({"show", "-"}, "not a property list");
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.startsWith("halverd: standard input: ")) << p.err.toStdString();
    for (const QStringList& args : {QStringList{"set", "-", "userName=X"}, QStringList{"update", "-"},
                                    QStringList{"add", "-", kAddUser}, QStringList{"run", "-", "--input", "-"}}) {
        p = halverd(args, document);
        EXPECT_EQ(p.status, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.out.isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(path("-")));

    // Booleans in the words of a usage, of settings and of pipelines.
    struct Answer {
        const char* given;
        std::optional<bool> stored;
    } answers[] = {{"yes", true}, {"No", false}, {"TRUE", true},          {"false", false},
                   {"1", true},   {"0", false},  {"maybe", std::nullopt}, {"", std::nullopt}};
    for (const Answer& a : answers) {
        p = halverd({"set", workflow, "--bool", QStringLiteral("isAdministrator=%1").arg(a.given)});
        EXPECT_EQ(p.status, a.stored ? 0 : 2) << a.given << ": " << p.err.toStdString();
        if (a.stored) {
            EXPECT_EQ(storedParameters(workflow).value(u"isAdministrator"), Value(*a.stored)) << a.given;
        }
    }

    // A key the action does not know is stored with a warning; one it knows without.
    p = halverd({"set", workflow, "usrName=Jane", "passwordHint=the usual"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err.count('\n'), 1) << p.err.toStdString();
    EXPECT_TRUE(
        p.err.startsWith("halverd: set: warning: action 0 (com.zelmor.halverd.action.AddUser) has no parameter "
                         "\"usrName\""))
        << p.err.toStdString();
    EXPECT_EQ(storedParameters(workflow).value(u"usrName"), Value("Jane"));

    // A language is stored in its canonical form, and only one that has a name.
    struct Language {
        const char* given;
        const char* stored;
    } languages[] = {
        {"de-at", "de_AT"}, {"pt_br", "pt_BR"}, {"sr-latn", "sr_Latn"}, {"qqq", nullptr}, {"not a language", nullptr}};
    for (const Language& l : languages) {
        p = halverd({"set", workflow, QStringLiteral("userLanguage=%1").arg(l.given)});
        EXPECT_EQ(p.status, l.stored ? 0 : 2) << l.given << ": " << p.err.toStdString();
        EXPECT_TRUE(p.err.isEmpty() == bool(l.stored)) << p.err.toStdString();
        if (l.stored) {
            EXPECT_EQ(storedParameters(workflow).value(u"userLanguage"), Value(l.stored)) << l.given;
        }
    }
    EXPECT_EQ(storedParameters(workflow).value(u"userLanguage"), Value("sr_Latn"));
}

TEST_F(HalverdCommands, BinaryItemsGoToATerminalOnlyWhenAskedFor) {
    const QString workflow = path("binary.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "userName=Jane Doe", "userImagePath=/faces/jane.png"}).status, 0);
    int master = -1, terminal = -1;
    char terminalName[256] = {};
    ASSERT_EQ(openpty(&master, &terminal, terminalName, nullptr, nullptr), 0);
    // Nothing waits for the terminal: what it holds is read once the program has ended.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    auto runOnTerminal = [&](const QStringList& args) {
        QProcess process;
        QProcessEnvironment env;
        env.insert("HOME", dir.path());
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        env.insert("HALVERD_KEY_FILE", dir.filePath("config/crypto.key"));
        env.insert("HALVERD_TRACE", "off");
        env.insert("HALVERD_PLUGIN_PATH", QStringLiteral(HALVERD_BUILD_PLUGIN_DIR));
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(QString::fromLocal8Bit(terminalName));
        process.start(QStringLiteral(HALVERD_BINARY), args);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(60000));
        return std::pair{process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
    };
    auto [status, err] = runOnTerminal({"run", workflow, "--format", "binary"});
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(err.contains("binary output is not written to a terminal")) << err.toStdString();
    std::tie(status, err) = runOnTerminal({"run", workflow, "--format", "binary", "--output", "-"});
    EXPECT_EQ(status, 0) << err.toStdString();
    // What reached the terminal is the binary property list.
    char head[8] = {};
    EXPECT_EQ(read(master, head, sizeof head), ssize_t(sizeof head));
    EXPECT_EQ(QByteArray(head, 6), "bplist");
    close(terminal);
    close(master);
}

}  // namespace

TEST_F(HalverdCommands, ALargeRunShowsNoProgressWhenStandardErrorIsNoTerminal) {
    const QString workflow = path("large.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount(""))}), PropertyListFormat::Xml));
    Array items;
    for (int i = 0; i < 6000; ++i) items.push_back(Value(Dictionary{{"index", i}}));
    writeFile(path("large.plist"), dataFromPropertyList(Value(std::move(items)), PropertyListFormat::Binary));
    for (const char* format : {"xml", "binary", "json"}) {
        Program p = halverd({"run", workflow, "--input", "large.plist", "--output", "out", "--format", format});
        ASSERT_EQ(p.status, 0) << p.err.toStdString();
        EXPECT_EQ(p.err, "") << format;
        if (QByteArray(format) == "json") continue;
        Expected<Value> out = propertyListFromData(readFile(path("out")));
        ASSERT_TRUE(out && out->array()) << format;
        ASSERT_EQ(out->array()->size(), 6000u);
        EXPECT_EQ(out->array()->back().dictionary()->value(u"index"), Value(5999));
        EXPECT_EQ(out->array()->back().dictionary()->value(u"kUserArrayKey").array()->size(), 1u);
    }
}

}  // namespace halverd

namespace halverd {
namespace {

TEST_F(HalverdCommands, AKeyWithAControlCharacterIsRefusedAndTheWorkflowKept) {
    const QString workflow = path("keys.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    const QByteArray before = readFile(workflow);
    const QStringList cases[] = {
        {"set", workflow, QStringLiteral("k\x01=v")},
        {"set", workflow, QStringLiteral("k\x0b=v")},
        {"set", workflow, QStringLiteral("k\x1b[31m=v")},
        {"set", workflow, "--bool", QStringLiteral("flag\x7f=yes")},
        {"set", workflow, "--unset", QStringLiteral("k\x01")},
        {"set", workflow, QStringLiteral("two\nlines=v")},
    };
    for (const QStringList& args : cases) {
        Program p = halverd(args);
        const std::string name = args.join(' ').toStdString();
        EXPECT_EQ(p.status, 2) << name;
        EXPECT_TRUE(p.err.contains("holds a control character")) << p.err.toStdString();
        EXPECT_EQ(readFile(workflow), before) << name;
    }
    // A binary document may hold such a key already: it is never saved (nor shown) as an empty
    // or cut text.
    const QString binary = path("binary.workflow");
    writeFile(binary, dataFromPropertyList(document({addUser(Dictionary{{QStringLiteral("k\x01"), "v"}})}),
                                           PropertyListFormat::Binary));
    const QByteArray stored = readFile(binary);
    for (const QStringList& args :
         {QStringList{"update", binary}, QStringList{"set", binary, "passwordHint=h"}, QStringList{"show", binary}}) {
        Program p = halverd(args);
        EXPECT_EQ(p.status, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.err.contains("U+0001, which XML cannot hold")) << p.err.toStdString();
        EXPECT_TRUE(p.out.isEmpty());
        EXPECT_EQ(readFile(binary), stored) << args.join(' ').toStdString();
    }
    EXPECT_EQ(halverd({"show", binary, "--format", "json"}).status, 0);
}

TEST_F(HalverdCommands, MessagesShowControlCharactersAsEscapes) {
    struct Case {
        QStringList args;
        const char* shown;
    } cases[] = {
        {{"show", QStringLiteral("a\nb.workflow")}, "a\\nb.workflow"},
        {{"show", QStringLiteral("\x1b]0;title\x07.workflow")}, "\\e]0;title\\a.workflow"},
        {{"set", path("none.workflow"), QStringLiteral("no-assignment\x1b[2J")}, "no-assignment\\e[2J"},
        {{QStringLiteral("cmd\x85")}, "cmd\\u0085"},
        // Separators that break a line on some terminals, and controls that reorder what follows.
        {{"show", QStringLiteral("a\u2028b\u2029c.workflow")}, "a\\u2028b\\u2029c.workflow"},
        {{"show", QStringLiteral("\u202Egnp.workflow")}, "\\u202egnp.workflow"},
        {{"show", QStringLiteral("\u2066x\u2069\u200F\u061C.workflow")}, "\\u2066x\\u2069\\u200f\\u061c.workflow"},
    };
    for (const Case& c : cases) {
        Program p = halverd(c.args);
        const std::string name = c.args.join(' ').toStdString();
        EXPECT_EQ(p.status, 2) << name;
        EXPECT_EQ(p.err.count(u'\n'), 1) << "one line: " << p.err.toStdString();
        EXPECT_TRUE(p.err.contains(QString::fromUtf8(c.shown))) << p.err.toStdString();
        for (const QChar ch : p.err.chopped(1)) {
            EXPECT_NE(ch.category(), QChar::Other_Control) << name << ": U+" << std::hex << int(ch.unicode());
            EXPECT_FALSE(ch.category() == QChar::Separator_Line || ch.category() == QChar::Separator_Paragraph ||
                         (ch.category() == QChar::Other_Format && ch.unicode() != 0x200D))
                << name << ": U+" << std::hex << int(ch.unicode());
        }
    }
}

TEST_F(HalverdCommands, BytesThatAreNoUtf8TextAreRefusedNotChanged) {
    // A file name: nothing is made under another name.
    RawProgram p = rawHalverd({"new", "\xff\xfe.workflow"});
    EXPECT_EQ(p.status, 2) << p.err.toStdString();
    EXPECT_TRUE(p.err.contains("not valid UTF-8")) << p.err.toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList());
    const QString workflow = path("env.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount("$(ACCOUNT_PASSWORD)"))}),
                                             PropertyListFormat::Xml));
    // A value on the command line, and a password in the environment, as set --password refuses it.
    p = rawHalverd({"set", QFile::encodeName(workflow), "passwordHint=caf\xe9"});
    EXPECT_EQ(p.status, 2) << p.err.toStdString();
    const QByteArray before = readFile(workflow);
    struct Case {
        QByteArray password;
        int status;
    } cases[] = {{"caf\xe9", 2}, {"\xff\xfe", 2}, {"\xc3\xa9t\xc3\xa9", 0}};
    for (const Case& c : cases) {
        p = rawHalverd({"run", QFile::encodeName(workflow), "--env", "--output", "out.plist"},
                       {"ACCOUNT_PASSWORD=" + c.password});
        EXPECT_EQ(p.status, c.status) << c.password.toHex().constData() << ": " << p.err.toStdString();
        if (c.status == 2) {
            EXPECT_TRUE(p.err.contains("ACCOUNT_PASSWORD") && p.err.contains("not valid UTF-8")) << p.err.toStdString();
            EXPECT_EQ(p.err.count('\n'), 1) << p.err.toStdString();
            EXPECT_FALSE(QFileInfo::exists(path("out.plist")));
        }
    }
    EXPECT_EQ(readFile(workflow), before);
    // A setting that names a file: no file is made or looked for under another name.
    for (const QByteArray& setting : {QByteArray("XDG_CONFIG_HOME=") + QFile::encodeName(dir.path()) + "/\xff",
                                      QByteArray("HALVERD_LANGUAGE_LIST=\xfe.plist")}) {
        p = rawHalverd({"set", QFile::encodeName(workflow), "passwordHint=h"}, {setting});
        EXPECT_EQ(p.status, 2) << setting.constData();
        EXPECT_TRUE(p.err.contains(setting.left(setting.indexOf('='))) && p.err.contains("not valid UTF-8"))
            << p.err.toStdString();
        EXPECT_EQ(readFile(workflow), before);
    }
    EXPECT_EQ(rawHalverd({"--version"}, {"HALVERD_LANGUAGE_LIST=\xfe.plist"}).status, 0);
}

// A closed standard output is not taken by the next file the program opens: what is meant for
// it fails, naming the cause, and nothing goes elsewhere.
TEST_F(HalverdCommands, AClosedStandardOutputFailsWithItsCause) {
    ASSERT_EQ(halverd({"new", "closed.workflow"}).status, 0);
    for (const std::vector<QByteArray>& args :
         std::vector<std::vector<QByteArray>>{{"show", "closed.workflow"}, {"actions"}, {"languages"}}) {
        RawProgram p = rawHalverd(args, {}, RawOutput::Closed);
        EXPECT_EQ(p.status, 2) << args.front().constData();
        EXPECT_TRUE(p.err.contains("standard output: cannot be written: " + QByteArray(std::strerror(EBADF))))
            << args.front().constData() << ": " << p.err.constData();
    }
}

TEST_F(HalverdCommands, HelpAndVersionThatCannotBeWrittenFail) {
    for (const RawOutput output : {RawOutput::Closed, RawOutput::PipeWithoutReader, RawOutput::FileOfFourBytesAtMost}) {
        for (const std::vector<QByteArray>& args : std::vector<std::vector<QByteArray>>{{"--help"},
                                                                                        {"--version"},
                                                                                        {"set", "--help"},
                                                                                        {"run", "-h"},
                                                                                        {"languages", "--help"},
                                                                                        {"edit", "--help"}}) {
            RawProgram p = rawHalverd(args, {}, output);
            EXPECT_EQ(p.status, 2) << args.front().constData() << " output " << int(output);
            EXPECT_TRUE(p.err.contains("standard output: cannot be written")) << p.err.constData();
        }
    }
    RawProgram p = rawHalverd({"--version"});
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(p.out.startsWith("halverd ")) << p.out.constData();
}

TEST_F(HalverdCommands, AutomaticLoginBlobsStayOffTerminalsAndOpenFilesAreWarnedOf) {
    const QString workflow = path("autologin.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount("$(ACCOUNT_PASSWORD)"))}),
                                             PropertyListFormat::Xml));
    const std::map<QString, QString> secret = {{"ACCOUNT_PASSWORD", kSecret}};
    int master = -1, terminal = -1;
    char terminalName[256] = {};
    ASSERT_EQ(openpty(&master, &terminal, terminalName, nullptr, nullptr), 0);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    auto runOnTerminal = [&](QStringList args) {
        QProcess process;
        QProcessEnvironment env;
        env.insert("HOME", dir.path());
        env.insert("HALVERD_KEY_FILE", dir.filePath("config/crypto.key"));
        env.insert("HALVERD_TRACE", "off");
        env.insert("HALVERD_PLUGIN_PATH", QStringLiteral(HALVERD_BUILD_PLUGIN_DIR));
        env.insert("ACCOUNT_PASSWORD", kSecret);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(dir.path());
        process.setStandardOutputFile(QString::fromLocal8Bit(terminalName));
        process.start(QStringLiteral(HALVERD_BINARY), args);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(60000));
        return std::pair{process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
    };
    auto [status, err] = runOnTerminal({"run", workflow, "--env", "--format", "json"});
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(err.contains("automatic-login blobs") && err.contains("--output -")) << err.toStdString();
    char head[64] = {};
    EXPECT_LT(read(master, head, sizeof head), 1) << "nothing reached the terminal";
    // A file name that names the terminal is the terminal all the same.
    for (const QString& output : {QStringLiteral("/dev/stdout"), QString::fromLocal8Bit(terminalName)}) {
        std::tie(status, err) = runOnTerminal({"run", workflow, "--env", "--format", "json", "--output", output});
        EXPECT_EQ(status, 2) << output.toStdString();
        EXPECT_TRUE(err.contains("automatic-login blobs") && err.contains("--output -")) << err.toStdString();
        EXPECT_LT(read(master, head, sizeof head), 1) << output.toStdString() << ": nothing reached the terminal";
    }
    std::tie(status, err) = runOnTerminal({"run", workflow, "--env", "--format", "json", "--output", "-"});
    EXPECT_EQ(status, 0) << err.toStdString();
    EXPECT_GT(read(master, head, sizeof head), 0);
    close(terminal);
    close(master);
    // Records without a blob reach the terminal as before.
    Dictionary noAutologin = completeAccount("$(ACCOUNT_PASSWORD)");
    noAutologin.set("autoLoginUser", Value(false));
    writeFile(path("plain.workflow"), dataFromPropertyList(document({addUser(noAutologin)}), PropertyListFormat::Xml));
    ASSERT_EQ(openpty(&master, &terminal, terminalName, nullptr, nullptr), 0);
    std::tie(status, err) = runOnTerminal({"run", path("plain.workflow"), "--env", "--format", "json"});
    EXPECT_EQ(status, 0) << err.toStdString();
    close(terminal);
    close(master);

    // A file: new ones are the owner's alone; one that others can read keeps its mode, with a warning.
    struct Case {
        const char* name;
        std::optional<mode_t> mode;
        bool warned;
    } files[] = {{"new.json", std::nullopt, false},
                 {"private.json", 0600, false},
                 {"group.json", 0640, true},
                 {"world.json", 0604, true}};
    for (const Case& c : files) {
        if (c.mode) {
            writeFile(path(c.name), "old");
            ASSERT_EQ(chmod(QFile::encodeName(path(c.name)).constData(), *c.mode), 0);
        }
        Program p = halverd({"run", workflow, "--env", "--format", "json", "--output", c.name}, {}, secret);
        EXPECT_EQ(p.status, 0) << c.name << p.err.toStdString();
        EXPECT_EQ(p.err.contains("warning") && p.err.contains("make it 0600"), c.warned)
            << c.name << p.err.toStdString();
        struct stat st {};
        ASSERT_EQ(stat(QFile::encodeName(path(c.name)).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode.value_or(0600)) << c.name;
    }
}

}  // namespace
}  // namespace halverd
