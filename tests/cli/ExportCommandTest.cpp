// halverd export, with add and remove that make the workflow it reads: each format as a file,
// on standard output and as drop-ins, checked by the readers of those formats where installed.
#include "support/HalverdCommands.h"
#include "support/QtPrinting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <crypt.h>
#include <unistd.h>

namespace halverd {
namespace {

using namespace testing;

// A workflow that the add-user and create-accounts actions make together.
// cloud-init's own check of user data, offline.
void expectCloudInitAccepts(const QString& userData) {
    // The two channels are merged so that a failure shows everything the tool said, whichever
    // channel it used.
    QProcess schema;
    schema.setProcessChannelMode(QProcess::MergedChannels);
    schema.start(QStringLiteral("cloud-init"), {"schema", "--config-file", userData});
    // A fatal failure leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well. The wait also fails if the program cannot be started.
    ASSERT_TRUE(schema.waitForFinished(120000));
    EXPECT_EQ(schema.exitCode(), 0) << schema.readAll().toStdString();
}

// One long story on one workflow file: each step works on what the step before left there, so the
// order of the blocks matters. Action 0 describes the person and action 1 creates the accounts.
TEST_F(HalverdCommands, AddRemoveAndExport) {
    const QString workflow = path("jane.workflow");
    const QString accounts = QStringLiteral("com.zelmor.halverd.action.CreateAccounts");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "userName=Jane Doe", "shortName=jane", "userLanguage=de",
                       "passwordHint=the usual", "--bool", "isAdministrator=yes", "--bool", "autoLoginUser=yes"})
                  .status,
              0);
    // The password is handed over apart from the arguments, so it does not stand on the command
    // line.
    ASSERT_EQ(halverd({"set", workflow, "--password"}, kSecret.toUtf8()).status, 0);

    Program p = halverd({"add", workflow, accounts});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    // Without --at the new action goes to the end, here to place 1, and its parameters are stored
    // with their defaults at once.
    EXPECT_EQ(
        storedParameters(workflow, 1),
        (Dictionary{{"imageRoot", ""}, {"adminGroup", ""}, {"allowRunningSystem", false}, {"autoLoginSession", ""}}));
    ASSERT_EQ(halverd({"set", workflow, "--action", "1", "adminGroup=wheel"}).status, 0);
    // Inserting at 0 moves the others up: jane goes from 0 to 1 and the action with wheel from 1
    // to 2. Removing action 0 puts both back where they were, with their parameters.
    ASSERT_EQ(halverd({"add", workflow, accounts, "--at", "0"}).status, 0);
    EXPECT_EQ(storedParameters(workflow, 1).value(u"shortName"), Value("jane"));
    ASSERT_EQ(halverd({"remove", workflow, "0"}).status, 0);
    EXPECT_EQ(storedParameters(workflow, 0).value(u"shortName"), Value("jane"));
    EXPECT_EQ(storedParameters(workflow, 1).value(u"adminGroup"), Value("wheel"));

    // Refusals change nothing.
    const QByteArray before = readFile(workflow);
    // Each pair is a command line and a part of the message it must give. The workflow holds
    // actions 0 and 1 here, so "remove 2" just misses, and "--action 1" picks the action that
    // creates accounts and describes no person.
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
    // Compared byte by byte, so even a rewrite that keeps the meaning would show, including one by
    // the export that names the workflow as its own output.
    EXPECT_EQ(readFile(workflow), before);

    // cloud-init's own schema check takes the user data; the file is the owner's alone.
    p = halverd({"export", workflow, "--as", "cloud-init", "--output", "user-data"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    // The output name was relative, and the file is found in the test's folder, so that is where
    // the command runs.
    const QByteArray userData = readFile(path("user-data"));
    EXPECT_TRUE(userData.startsWith("#cloud-config\nusers:\n  - name: \"jane\"\n")) << userData.constData();
    // The group comes from action 1, the administrator flag from action 0; the export has to bring
    // the two together. "$y$" is the prefix of a yescrypt hash.
    EXPECT_TRUE(userData.contains("    groups: [\"wheel\"]\n    hashed_passwd: \"$y$"));
    EXPECT_TRUE(userData.contains("    lock_passwd: false\n"));
    // Qt reports the rights of the current user beside those of the owner, so mode 0600 shows as
    // these four flags. A flag for the group or for others would break the equality.
    EXPECT_EQ(QFileInfo(path("user-data")).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    // So is a file that was there before, readable by all, also when it is reached through a link.
    writeFile(path("shared-data"), "old\n");
    ::chmod(QFile::encodeName(path("shared-data")).constData(), 0644);
    ASSERT_TRUE(QFile::link(path("shared-data"), path("data-link")));
    p = halverd({"export", workflow, "--as", "cloud-init", "--output", "data-link"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    // The link must stay a link and its target must get the new text. Replacing the link by a file
    // would leave the old text in shared-data, still readable by all.
    EXPECT_TRUE(QFileInfo(path("data-link")).isSymLink());
    EXPECT_EQ(readFile(path("shared-data")).left(13), QByteArray("#cloud-config"));
    EXPECT_EQ(QFileInfo(path("shared-data")).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    ASSERT_NO_FATAL_FAILURE(expectCloudInitAccepts(path("user-data")));

    p = halverd({"export", workflow, "--as", "systemd-user"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    // Without --output the record goes to standard output, and nothing else may be mixed in or it
    // would not parse.
    const QJsonObject record = QJsonDocument::fromJson(p.out).object();
    EXPECT_EQ(record.value("userName").toString(), "jane");
    EXPECT_EQ(record.value("realName").toString(), "Jane Doe");
    EXPECT_EQ(record.value("memberOf").toArray(), QJsonArray{"wheel"});
    // The workflow stores only "de"; the record needs a full locale name.
    EXPECT_EQ(record.value("preferredLanguage").toString(), "de_DE.UTF-8");
    // Compared as a JSON value, so the text "true" or "yes" would not pass for the boolean.
    EXPECT_EQ(record.value("autoLogin"), QJsonValue(true));
    const QJsonObject privileged = record.value("privileged").toObject();
    EXPECT_EQ(privileged.value("passwordHint").toString(), "the usual");
    const QByteArray hash = privileged.value("hashedPassword").toArray().first().toString().toUtf8();
    // crypt takes the method and the salt from the hash it is given and returns the same string
    // only for the right password. So the test needs no fixed hash to compare with.
    EXPECT_EQ(QByteArray(crypt(kSecret.toUtf8().constData(), hash.constData())), hash);

    // Another key: the password does not decrypt, and nothing is written.
    p = halverd({"export", workflow, "--as", "cloud-init", "--output", "other"}, {},
                {{"HALVERD_KEY_FILE", path("config/other.key")}});
    // Status 1 here, where the refusals above gave 2: the command line is in order, but the work
    // cannot be done.
    EXPECT_EQ(p.status, 1);
    EXPECT_TRUE(p.err.contains("does not decrypt with the key in force")) << p.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("other")));

    // A value the pipeline fills in later is not exported as the reference itself.
    const QString later = path("later.workflow");
    // The reference goes into a copy, because the steps below still need the workflow with its
    // real name.
    ASSERT_TRUE(QFile::copy(workflow, later));
    ASSERT_EQ(halverd({"set", later, "userName=$(FULL_NAME)"}).status, 0);
    p = halverd({"export", later, "--as", "cloud-init"});
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("\"userName\" is the variable reference $(FULL_NAME)")) << p.err.toStdString();
    // The refusal must come before the first byte is written; half a document on standard output
    // could be taken for a whole one.
    EXPECT_TRUE(p.out.isEmpty());

    // An empty password is never exported.
    ASSERT_EQ(halverd({"set", workflow, "--unset", "password"}).status, 0);
    p = halverd({"export", workflow, "--as", "systemd-user"});
    // This step comes after the other exports because it takes the password out of the workflow
    // for good.
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("the password is empty")) << p.err.toStdString();
    EXPECT_TRUE(p.out.isEmpty());

    for (const char* command : {"add", "remove", "export"}) {
        p = halverd({command, "--help"});
        // Help that was asked for is a success and goes to standard output, unlike the refusals,
        // which use standard error.
        EXPECT_EQ(p.status, 0);
        EXPECT_TRUE(p.out.startsWith(QByteArray("usage: halverd ") + command)) << command;
    }
    // Kept for the end, after all the runs that handled the password.
    expectSecretNowhere();
}

// export writes only a name that Create Accounts would make for a new person, and its one line
// stays one line whatever the name holds.
TEST_F(HalverdCommands, ExportRefusesANameNoAccountCouldHave) {
    // "-r" would look like an option to a command, root is the system's own account, a colon
    // separates the fields of /etc/passwd, and a line break would begin a new entry there.
    for (const QString& name :
         {QStringLiteral("-r"), QStringLiteral("root"), QStringLiteral("a:b"), QStringLiteral("jane\nroot:x:0:0")}) {
        Dictionary account = completeAccount("");
        account.set(QStringLiteral("shortName"), name);
        // The workflow is written straight to the file and not through "halverd set", so it is
        // export itself that meets the name. XML can hold the line break in the last one.
        writeFile(path("named.workflow"), dataFromPropertyList(document({addUser(account)}), PropertyListFormat::Xml));
        const Program p = halverd({"export", path("named.workflow"), "--as", "cloud-init"});
        EXPECT_EQ(p.status, 2) << name.toStdString();
        EXPECT_TRUE(p.out.isEmpty());
        EXPECT_TRUE(p.err.contains(QStringLiteral("is no login name for a new account"))) << p.err.toStdString();
        // The one line feed is the end of the message; a raw one from the name would make two.
        EXPECT_EQ(p.err.count(u'\n'), 1) << p.err.toStdString();
    }
    // The file still holds the last name of the loop, the one with the line break, which must
    // appear as a backslash and an n.
    const Program p = halverd({"export", path("named.workflow"), "--as", "cloud-init"});
    EXPECT_TRUE(p.err.contains(QStringLiteral("\"jane\\nroot:x:0:0\""))) << p.err.toStdString();
}

// The account options and the administrators' group reach every export through the actions
// after the account's maker; the userdb drop-in pair is what systemd's own reader takes.
TEST_F(HalverdCommands, ExportCarriesTheAccountOptions) {
    // The workflow grows to three actions: 0 describes the person, 1 creates the account, 2 holds
    // the account options. The exports are compared before the options, with options for someone
    // else, and with options for jane.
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
    // The hash is cut out up to its closing quote, which leaves hashed_passwd: "" and lets whole
    // exports be compared as text whatever their salts.
    const QString plain = QString::fromUtf8(p.out).remove(QRegularExpression(QStringLiteral("\\$y\\$[^\"]*")));
    EXPECT_EQ(plain,
              "#cloud-config\nusers:\n  - name: \"jane\"\n    gecos: \"Jane Doe\"\n    groups: [\"wheel\"]\n"
              "    hashed_passwd: \"\"\n    lock_passwd: false\n");

    ASSERT_EQ(halverd({"add", workflow, "com.zelmor.halverd.action.AccountOptions"}).status, 0);
    // Options for another account add nothing to this one.
    ASSERT_EQ(halverd({"set", workflow, "--action", "2", "shortName=sam", "loginShell=/bin/zsh"}).status, 0);
    p = halverd({"export", workflow, "--as", "cloud-init"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    // Neither sam nor the shell /bin/zsh may show up anywhere, so the text must equal the one from
    // before the action was added.
    EXPECT_EQ(QString::fromUtf8(p.out).remove(QRegularExpression(QStringLiteral("\\$y\\$[^\"]*"))), plain);

    // Stays empty where ssh-keygen is not installed; the checks on the key below are then skipped,
    // while the rest still runs.
    QString key;
    QTemporaryDir keys;
    if (QFileInfo(QStringLiteral("/usr/bin/ssh-keygen")).isExecutable()) {
        QProcess keygen;
        // The empty -N means no passphrase, so the tool has nothing to ask for and cannot hang
        // waiting for an answer.
        keygen.start("/usr/bin/ssh-keygen",
                     {"-q", "-t", "ed25519", "-N", "", "-C", "jane@laptop", "-f", keys.filePath("id")});
        ASSERT_TRUE(keygen.waitForFinished(60000));
        // The line feed at the end of the file is trimmed because the key is compared below as one
        // exact string.
        key = QString::fromUtf8(readFile(keys.filePath("id.pub"))).trimmed();
    }
    // Clearing shortName makes the options count for jane instead of sam. The blank after the
    // comma in "audio, video" must not become part of a group's name.
    ASSERT_EQ(
        halverd({"set", workflow, "--action", "2", "shortName=", "loginShell=/bin/bash", "extraGroups=audio, video",
                 "userID=1500", "authorizedKeys=" + key, "--bool", "expirePassword=yes", "--bool", "lockPassword=yes"})
            .status,
        0);

    p = halverd({"export", workflow, "--as", "cloud-init", "--output", "user-data"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    const QByteArray userData = readFile(path("user-data"));
    // The administrators' group from action 1 comes first, then the extra groups in the order
    // given. The user ID is written as a bare number, without quotes.
    EXPECT_TRUE(
        userData.contains("    groups: [\"wheel\", \"audio\", \"video\"]\n    shell: \"/bin/bash\"\n    uid: 1500\n"))
        << userData.constData();
    if (!key.isEmpty()) {
        EXPECT_TRUE(userData.contains("    ssh_authorized_keys: [\"" + key.toUtf8() + "\"]\n"));
    }
    // An expired password is carried by the chpasswd section, outside the list of users, so the
    // name is repeated there. The "!" before the hash is what locks it.
    EXPECT_TRUE(
        userData.contains("    lock_passwd: true\nchpasswd:\n  expire: true\n  users:\n    - name: \"jane\"\n"
                          "      type: hash\n      password: \"!$y$"))
        << userData.constData();
    if (!QStandardPaths::findExecutable(QStringLiteral("cloud-init")).isEmpty()) {
        ASSERT_NO_FATAL_FAILURE(expectCloudInitAccepts(path("user-data")));
    }

    p = halverd({"export", workflow, "--as", "systemd-user"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    QJsonObject record = QJsonDocument::fromJson(p.out).object();
    EXPECT_EQ(record.value("memberOf").toArray(), (QJsonArray{"wheel", "audio", "video"}));
    EXPECT_EQ(record.value("shell").toString(), "/bin/bash");
    // The option was given as text but must arrive as a JSON number; toInteger would give 0 for a
    // string.
    EXPECT_EQ(record.value("uid").toInteger(), 1500);
    EXPECT_EQ(record.value("passwordChangeNow"), QJsonValue(true));
    QJsonObject privileged = record.value("privileged").toObject();
    if (!key.isEmpty()) {
        EXPECT_EQ(privileged.value("sshAuthorizedKeys").toArray(), QJsonArray{key});
    }
    // A locked password cannot be matched; unlocked, it is the password's hash.
    const QByteArray locked = privileged.value("hashedPassword").toArray().first().toString().toUtf8();
    // Fatal, because the next line cuts off the first character and relies on it being the "!".
    ASSERT_TRUE(locked.startsWith("!$y$")) << locked.constData();
    EXPECT_EQ(QByteArray(crypt(kSecret.toUtf8().constData(), locked.mid(1).constData())), locked.mid(1));

    // The drop-in pair: refusals first, each writing nothing.
    ASSERT_TRUE(QDir(dir.path()).mkdir("userdb"));
    // The lists leave out the command and the workflow, which the loop puts in front. User ID 0 is
    // root, and 65535 is -1 in 16 bits, so neither can be given to a person. The last case has a
    // valid ID that contradicts the 1500 stored in the options.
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
    // Checked after the whole loop, so neither file of the pair may have been written by any of
    // the refused runs.
    EXPECT_TRUE(QDir(path("userdb")).isEmpty());

    // A privileged file that was there, readable by all, is replaced by one of the owner's alone.
    writeFile(path("userdb/jane.user-privileged"), "{}\n");
    ::chmod(QFile::encodeName(path("userdb/jane.user-privileged")).constData(), 0644);
    p = halverd({"export", workflow, "--as", "systemd-userdb", "--uid", "1500", "--output-dir", "userdb"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    // The record is split in two: jane.user for everybody and jane.user-privileged with the hash.
    // The checks below make sure that the private part is missing from the first and that the
    // second holds nothing else.
    const QJsonObject user = QJsonDocument::fromJson(readFile(path("userdb/jane.user"))).object();
    const QJsonObject secret = QJsonDocument::fromJson(readFile(path("userdb/jane.user-privileged"))).object();
    EXPECT_EQ(user.value("userName").toString(), "jane");
    EXPECT_EQ(user.value("uid").toInteger(), 1500);
    EXPECT_FALSE(user.contains("privileged"));
    EXPECT_EQ(secret.keys(), QStringList{"privileged"});
    EXPECT_EQ(secret.value("privileged").toObject().value("hashedPassword").toArray().size(), 1);
    EXPECT_EQ(QFileInfo(path("userdb/jane.user-privileged")).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    // The public half must stay readable by others, so the strict mode of the private half may not
    // be used for both.
    EXPECT_TRUE(QFileInfo(path("userdb/jane.user")).permissions() & QFileDevice::ReadOther);

    // systemd's own reader, where it can be pointed at the pair: as root, in a mount namespace of
    // its own whose /run holds only the drop-in folder.
    const QString userdbctl = QStandardPaths::findExecutable(QStringLiteral("userdbctl"));
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    // Mounting needs root, and both tools must be installed; elsewhere this part is passed over.
    if (::geteuid() == 0 && !userdbctl.isEmpty() && !unshare.isEmpty()) {
        QProcess reader;
        // Standard output has to be pure JSON for the parser, while standard error tells below why
        // the run failed.
        reader.setProcessChannelMode(QProcess::SeparateChannels);
        // The words after the script become its $0, $1 and $2: "sh", the drop-in folder and the
        // path of userdbctl. Passed this way, the paths need no quoting of their own inside the
        // script. The empty tmpfs hides the machine's own /run, and it disappears with the
        // namespace.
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
            // The hash lies only in the private file, so finding it here shows that the reader
            // accepted both files and joined them.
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
    // The same rule as for userName in the first test, here for a value that comes from the
    // options action.
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("\"userID\" is the variable reference $(JANE_UID)")) << p.err.toStdString();
    EXPECT_TRUE(p.out.isEmpty());
    // Comes last, after the runs that handled the password and its hash.
    expectSecretNowhere();
}

}  // namespace
}  // namespace halverd
