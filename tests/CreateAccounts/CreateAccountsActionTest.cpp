// The create-accounts action on a small image root made from tests/fixtures/image-root: the
// accounts it makes, checked with the real readers (pwck, grpck, libxcrypt, GLib), and the
// failures, each of which leaves the root byte for byte as it was.
#include "actions/CreateAccounts/run/AccountCreator.h"
#include "actions/CreateAccounts/run/AccountPicture.h"
#include "actions/CreateAccounts/run/CreateAccountsAction.h"
#include "actions/CreateAccounts/run/RunningSystem.h"
#include "actions/CreateAccounts/form/CreateAccountsForm.h"
#include "core/Bundle.h"
#include "core/QIMCrypto.h"
#include "toolkit/FormHandle.h"

#include "support/Files.h"
#include "support/ScopedEnvironment.h"
#include "support/TraceRecording.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QCheckBox>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <crypt.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace halverd {
namespace {

const QString kSecret = QStringLiteral("c0rrect-h0rse");
const QString kPicture = QStringLiteral(HALVERD_SOURCE_DIR "/data/User Pictures/Moon.png");

using testing::readFile;
using testing::writeFile;

// Every entry below the folder with its kind, mode, owner and content hash (or link target).
QStringList listing(const QString& root) {
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        ::lstat(QFile::encodeName(path).constData(), &st);
        QString what;
        if (S_ISLNK(st.st_mode))
            what = QStringLiteral("link ") + QFileInfo(path).symLinkTarget();
        else if (S_ISDIR(st.st_mode))
            what = QStringLiteral("folder");
        else if (!S_ISREG(st.st_mode))
            what = QStringLiteral("special %1 %2").arg(st.st_mode, 0, 8).arg(quint64(st.st_rdev));
        else
            what = QString::fromLatin1(QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex());
        lines.append(QStringLiteral("%1 %2 %3:%4 %5")
                         .arg(QDir(root).relativeFilePath(path))
                         .arg(st.st_mode & 07777, 0, 8)
                         .arg(st.st_uid)
                         .arg(st.st_gid)
                         .arg(what));
    }
    lines.sort();
    return lines;
}

struct Tool {
    int status = -1;
    QString output;
};

Tool runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll()).trimmed()};
}

// The values a key file holds under a group, as GLib reads them.
std::optional<QString> keyFileValue(const QString& path, const char* group, const char* key) {
    GKeyFile* file = g_key_file_new();
    std::optional<QString> value;
    if (g_key_file_load_from_file(file, QFile::encodeName(path).constData(), G_KEY_FILE_NONE, nullptr)) {
        if (gchar* v = g_key_file_get_string(file, group, key, nullptr)) {
            value = QString::fromUtf8(v);
            g_free(v);
        }
    }
    g_key_file_free(file);
    return value;
}

uid_t notRoot() { return 1000; }

class CreateAccountsRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the shadow tools change an image root only as root";
        root = dir.filePath(QStringLiteral("image"));
        ASSERT_TRUE(runTool(QStringLiteral("cp"),
                            {QStringLiteral("-a"), QStringLiteral(HALVERD_TEST_FIXTURES "/") + fixture, root})
                        .status == 0);
        for (const char* folder : {"root", "home/maria", "var/lib/AccountsService", "var/log"})
            QDir(root).mkpath(QString::fromLatin1(folder));
        ::chmod(QFile::encodeName(root + "/etc/shadow").constData(), 0640);
        ::chmod(QFile::encodeName(root + "/etc/gshadow").constData(), 0640);
        ::chown(QFile::encodeName(root + "/home/maria").constData(), 1000, 1000);
        action.setBundle(
            Bundle::bundleWithPath(QStringLiteral(HALVERD_BUILD_PLUGIN_DIR "/CreateAccounts.halverdaction")).value());
        ASSERT_TRUE(action.bundle());
    }
    void TearDown() override {
        accounts::setApplyStepHook({});
        accounts::setEffectiveUserIdSource(nullptr);
        accounts::setRunningSystemRoot({});
    }

    Dictionary record(const QString& shortName, bool admin = true, bool autoLogin = true) {
        Dictionary r{{"userName", "Jane Doe"},
                     {"shortName", shortName},
                     {"isAdminUser", admin},
                     {"userImagePath", kPicture},
                     {"passwordHint", "the usual"},
                     {"userLanguage", "de"},
                     {"passwordCrypt", *QIMCrypto::encryptString(kSecret)}};
        if (autoLogin) r.set(QStringLiteral("autologinDataBlob"), QByteArray("blob"));
        return r;
    }
    Value items(std::vector<Dictionary> records, const QString& imageRoot = {}) {
        Array list;
        for (Dictionary& r : records) list.push_back(Value(std::move(r)));
        return Value(
            Array{Value(Dictionary{{"imageRoot", imageRoot.isEmpty() ? root : imageRoot}, {"kUserArrayKey", list}})});
    }
    // Runs the action; answers the error's text, "" on success.
    QString run(const Value& input) {
        Error error;
        const Value result = action.runWithInput(input, &error);
        EXPECT_TRUE(result == input);
        return error.localizedDescription();
    }
    QString rootFile(const char* inside) const { return root + u'/' + QString::fromLatin1(inside); }
    // Starts again from another fixture root.
    void useFixture(const char* name) {
        QDir(root).removeRecursively();
        fixture = QString::fromLatin1(name);
        SetUp();
    }

    testing::ScopedEnvironment language{{"LANGUAGE", "en"}};
    QTemporaryDir dir;
    QString fixture = QStringLiteral("image-root");
    QString root;
    halverd::CreateAccountsAction action;
};

TEST_F(CreateAccountsRun, MakesTheAccountAsTheImageReadsIt) {
    ASSERT_EQ(run(items({record("jane")})), QString());

    // The account files pass the image's own checks.
    EXPECT_EQ(runTool(QStringLiteral("pwck"), {QStringLiteral("-r"), QStringLiteral("-R"), root}).output, QString());
    EXPECT_EQ(runTool(QStringLiteral("grpck"), {QStringLiteral("-r"), QStringLiteral("-R"), root}).output, QString());

    const QStringList passwd = QString::fromUtf8(readFile(rootFile("etc/passwd"))).split(u'\n');
    EXPECT_TRUE(passwd.contains(QStringLiteral("jane:x:1001:1001:Jane Doe:/home/jane:/bin/bash")))
        << passwd.join(u'\n').toStdString();
    EXPECT_TRUE(readFile(rootFile("etc/group")).contains("\nsudo:x:27:maria,jane\n"));
    EXPECT_TRUE(readFile(rootFile("etc/group")).contains("\njane:x:1001:\n"));

    // The stored hash is the root's method and crypt of the password gives it back.
    QByteArray hash;
    for (const QByteArray& line : readFile(rootFile("etc/shadow")).split('\n'))
        if (line.startsWith("jane:")) hash = line.split(':').value(1);
    ASSERT_TRUE(hash.startsWith("$y$")) << hash.constData();
    EXPECT_EQ(QByteArray(crypt(kSecret.toUtf8().constData(), hash.constData())), hash);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(rootFile("etc/shadow")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The home comes from the image's skel, the pictures are the chosen one, ~/.face is the user's.
    EXPECT_EQ(readFile(rootFile("home/jane/.profile")), readFile(rootFile("etc/skel/.profile")));
    const QByteArray picture = accounts::preparedAccountPicture(kPicture).png;
    ASSERT_TRUE(picture.startsWith("\x89PNG"));
    EXPECT_EQ(readFile(rootFile("var/lib/AccountsService/icons/jane")), picture);
    EXPECT_EQ(readFile(rootFile("home/jane/.face")), picture);
    ASSERT_EQ(::stat(QFile::encodeName(rootFile("home/jane")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 1001u);
    // Nothing of the run is left beside the files it made.
    EXPECT_EQ(
        QDir(root).entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot).filter(QStringLiteral(".halverd")),
        QStringList());
    EXPECT_EQ(QDir(rootFile("etc"))
                  .entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot)
                  .filter(QStringLiteral(".halverd")),
              QStringList());
    ASSERT_EQ(::stat(QFile::encodeName(rootFile("home/jane/.face")).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 1001u);
    EXPECT_EQ(st.st_gid, 1001u);

    const QString user = rootFile("var/lib/AccountsService/users/jane");
    EXPECT_EQ(keyFileValue(user, "User", "Icon"), QStringLiteral("/var/lib/AccountsService/icons/jane"));
    EXPECT_EQ(keyFileValue(user, "User", "Language"), QStringLiteral("de_DE.UTF-8"));
    EXPECT_EQ(keyFileValue(user, "User", "PasswordHint"), QStringLiteral("the usual"));

    // Automatic login in every display manager the image holds; their other lines stay.
    EXPECT_EQ(keyFileValue(rootFile("etc/gdm3/daemon.conf"), "daemon", "AutomaticLogin"), QStringLiteral("jane"));
    EXPECT_EQ(keyFileValue(rootFile("etc/gdm3/daemon.conf"), "daemon", "AutomaticLoginEnable"), QStringLiteral("true"));
    EXPECT_EQ(keyFileValue(rootFile("etc/lightdm/lightdm.conf"), "Seat:*", "autologin-user"), QStringLiteral("jane"));
    EXPECT_EQ(keyFileValue(rootFile("etc/lightdm/lightdm.conf"), "Seat:*", "greeter-session"),
              QStringLiteral("lightdm-gtk-greeter"));
    EXPECT_EQ(keyFileValue(rootFile("etc/sddm.conf.d/autologin.conf"), "Autologin", "User"), QStringLiteral("jane"));
    for (const char* kept : {"# Uncomment the line below to turn on debugging", "#  AutomaticLogin = user1"})
        EXPECT_TRUE(readFile(rootFile("etc/gdm3/daemon.conf")).contains(kept)) << kept;
    EXPECT_TRUE(readFile(rootFile("etc/lightdm/lightdm.conf")).contains("#autologin-user-timeout=0"));
}

TEST_F(CreateAccountsRun, TakesTheRootsMethodAndTheNamedGroup) {
    writeFile(rootFile("etc/login.defs"), "ENCRYPT_METHOD SHA512\n");
    // The image's own subordinate ids and mail spools, as useradd makes them.
    writeFile(rootFile("etc/subuid"), "maria:100000:65536\n");
    writeFile(rootFile("etc/subgid"), "maria:100000:65536\n");
    writeFile(rootFile("etc/default/useradd"), readFile(rootFile("etc/default/useradd")) + "CREATE_MAIL_SPOOL=yes\n");
    QDir().mkpath(rootFile("var/mail"));
    action.parameters().set(QStringLiteral("adminGroup"), QStringLiteral("staff"));
    // The action's own image root serves an item that names none.
    action.parameters().set(QStringLiteral("imageRoot"), root);
    Value input(Array{Value(Dictionary{{"kUserArrayKey", Array{Value(record("jane", true, false))}}})});
    ASSERT_EQ(run(input), QString());
    EXPECT_TRUE(readFile(rootFile("etc/shadow")).contains("\njane:$6$"));
    EXPECT_TRUE(readFile(rootFile("etc/group")).contains("\nstaff:x:50:jane\n"));
    EXPECT_TRUE(readFile(rootFile("etc/group")).contains("\nsudo:x:27:maria\n"));
    EXPECT_EQ(readFile(rootFile("etc/subuid")), "maria:100000:65536\njane:165536:65536\n");
    EXPECT_EQ(readFile(rootFile("etc/subgid")), "maria:100000:65536\njane:165536:65536\n");
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(rootFile("var/mail/jane")).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 1001u);
    // No automatic login asked for: the display managers' files are untouched.
    EXPECT_EQ(readFile(rootFile("etc/gdm3/daemon.conf")),
              readFile(QStringLiteral(HALVERD_TEST_FIXTURES "/image-root/etc/gdm3/daemon.conf")));
    EXPECT_FALSE(QFileInfo::exists(rootFile("etc/sddm.conf.d/autologin.conf")));
}

TEST_F(CreateAccountsRun, AFaultChangesNothingInTheRoot) {
    Dictionary undecryptable = record("jane");
    undecryptable.set(QStringLiteral("passwordCrypt"), QByteArray(64, '\x01'));
    Dictionary unreadable = record("jane");
    unreadable.set(QStringLiteral("userImagePath"), dir.filePath(QStringLiteral("missing.png")));
    Dictionary emptyPassword = record("jane");
    emptyPassword.set(QStringLiteral("passwordCrypt"), *QIMCrypto::encryptString(QString()));
    Dictionary textAfterHeader = record("jane");
    textAfterHeader.set(QStringLiteral("userImagePath"),
                        QStringLiteral(HALVERD_TEST_FIXTURES "/pictures/header-then-text.png"));
    Dictionary notPicture = record("jane");
    notPicture.set(QStringLiteral("userImagePath"), dir.filePath(QStringLiteral("notes.txt")));
    writeFile(dir.filePath(QStringLiteral("notes.txt")), "root:x:0:0:root:/root:/bin/bash\n");
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QDir().mkpath(outside);
    writeFile(outside + "/passwd", "root:x:0:0:root:/root:/bin/bash\n");

    struct Case {
        const char* name;
        std::vector<Dictionary> records;
        std::function<void()> prepare;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"name taken", {record("jane"), record("maria")}, {}, "\"maria\" cannot be created"},
        {"group of that name", {record("staff")}, {}, "taken by a user or group"},
        {"invalid name", {record("-jane")}, {}, "no valid login name"},
        {"no short name", {record("")}, {}, "A record of the item cannot be made an account"},
        {"name too long", {record(QString(33, u'j'))}, {}, "no valid login name"},
        {"name holding a line feed", {record("jane\nroot")}, {}, "The account \"jane\\nroot\" cannot be created"},
        {"unreadable picture", {unreadable}, {}, "missing.png cannot be read"},
        {"no picture", {notPicture}, {}, "notes.txt is no picture"},
        {"a picture's header then text", {textAfterHeader}, {}, "header-then-text.png is no picture"},
        {"does not decrypt", {undecryptable}, {}, "does not decrypt with the key in force"},
        {"empty password", {emptyPassword}, {}, "the password is empty"},
        {"no etc/passwd", {record("jane")}, [&] { QFile::remove(rootFile("etc/passwd")); }, "has no etc/passwd"},
        {"etc/passwd leads outside",
         {record("jane")},
         [&] {
             QFile::remove(rootFile("etc/passwd"));
             QFile::link(outside + "/passwd", rootFile("etc/passwd"));
         },
         "etc/passwd in the image cannot be read: it is a link"},
        {"account service leads outside",
         {record("jane")},
         [&] {
             QDir(rootFile("var/lib/AccountsService")).removeRecursively();
             QFile::link(outside, rootFile("var/lib/AccountsService"));
         },
         "var/lib/AccountsService is a link that leads nowhere in the image"},
        {"login.defs leads outside",
         {record("jane")},
         [&] {
             QFile::remove(rootFile("etc/login.defs"));
             QFile::link(outside + "/passwd", rootFile("etc/login.defs"));
         },
         "etc/login.defs in the image cannot be read: it is a link"},
        // useradd makes the mail spool in the folder that login.defs names.
        {"mail spool leads outside",
         {record("jane")},
         [&] {
             writeFile(rootFile("etc/default/useradd"),
                       readFile(rootFile("etc/default/useradd")) + "CREATE_MAIL_SPOOL=yes\n");
             QDir().mkpath(rootFile("var"));
             QFile::link(outside, rootFile("var/mail"));
         },
         "var/mail is a link that leads nowhere in the image"},
        {"mail folder climbs out",
         {record("jane")},
         [&] {
             writeFile(rootFile("etc/default/useradd"),
                       readFile(rootFile("etc/default/useradd")) + "CREATE_MAIL_SPOOL=yes\n");
             writeFile(rootFile("etc/login.defs"),
                       readFile(rootFile("etc/login.defs")).replace("/var/mail", "/../outside"));
         },
         "/../outside leads out of the image root"},
        {"icon is a link",
         {record("jane")},
         [&] {
             QDir().mkpath(rootFile("var/lib/AccountsService/icons"));
             QFile::link(QStringLiteral("../../../../etc/shadow"), rootFile("var/lib/AccountsService/icons/jane"));
         },
         "is a link, and a file is never written through one"},
        {"not root", {record("jane")}, [] { accounts::setEffectiveUserIdSource(notRoot); }, "must run as root"},
    };
    const QStringList outsideBefore = listing(outside);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(root).removeRecursively();
        SetUp();
        if (c.prepare) c.prepare();
        const QStringList before = listing(root);
        const QString says = run(items(c.records));
        EXPECT_TRUE(says.contains(QString::fromUtf8(c.says))) << says.toStdString();
        EXPECT_EQ(listing(root), before);
        EXPECT_EQ(listing(outside), outsideBefore);
        accounts::setEffectiveUserIdSource(nullptr);
    }
}

TEST_F(CreateAccountsRun, AFailureMidwayPutsTheRootBack) {
    // The home of the second account appears after the check, once the first one's is staged.
    accounts::setApplyStepHook([&](const char* step) {
        if (std::strcmp(step, "entries") == 0) QDir(root).mkpath(QStringLiteral("home/joe"));
    });
    QStringList before = listing(root);
    before.append(QStringLiteral("home/joe 755 0:0 folder"));
    before.sort();
    const QString says = run(items({record("jane"), record("joe")}));
    EXPECT_TRUE(says.contains(QStringLiteral("Creating the account \"joe\""))) << says.toStdString();
    EXPECT_TRUE(says.contains(QStringLiteral("exists already"))) << says.toStdString();
    EXPECT_TRUE(says.contains(QStringLiteral("put back as it was"))) << says.toStdString();
    EXPECT_EQ(listing(root), before);
}

// Two runs on one image take turns over the whole change: the image's etc folder is locked
// from the check to the last file written.
TEST_F(CreateAccountsRun, TheImageIsLockedForTheWholeChange) {
    QStringList seen;
    accounts::setApplyStepHook([&](const char* step) {
        const int etc = ::open(QFile::encodeName(rootFile("etc")).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        seen.append(QString::fromLatin1(step) +
                    (::flock(etc, LOCK_EX | LOCK_NB) == 0 ? QStringLiteral(" free") : QStringLiteral(" held")));
        ::close(etc);
    });
    EXPECT_EQ(run(items({record("jane")})), QString());
    EXPECT_EQ(seen, QStringList({"begun held", "entries held", "homes held"}));
}

// A process that holds the image's lock and never lets go stops the run at the limit, before
// anything changes; once the lock is free, the run goes on.
TEST_F(CreateAccountsRun, ALockHeldByAnotherProcessStopsTheRunAtTheLimit) {
    const int held = ::open(QFile::encodeName(rootFile("etc")).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    testing::ScopedEnvironment timeout{{"HALVERD_LOCK_TIMEOUT", "0.2"}};
    const QStringList before = listing(root);
    const QString says = run(items({record("jane")}));
    EXPECT_TRUE(says.contains(QStringLiteral("is locked by another process"))) << says.toStdString();
    EXPECT_TRUE(says.contains(QStringLiteral("for 0.2 seconds (HALVERD_LOCK_TIMEOUT); nothing was changed")))
        << says.toStdString();
    // The holder is named where the kernel's table of locks tells it: this test's process.
    if (says.contains(QStringLiteral("(process "))) {
        EXPECT_TRUE(says.contains(QStringLiteral("(process %1)").arg(::getpid()))) << says.toStdString();
    }
    EXPECT_EQ(listing(root), before);
    ::close(held);
    EXPECT_EQ(run(items({record("jane")})), QString());

    testing::ScopedEnvironment unusable{{"HALVERD_LOCK_TIMEOUT", "-1"}};
    const QString refused = run(items({record("joe")}));
    EXPECT_TRUE(refused.contains(QStringLiteral("HALVERD_LOCK_TIMEOUT is \"-1\""))) << refused.toStdString();
}

TEST_F(CreateAccountsRun, EveryImageIsCheckedBeforeAnyChanges) {
    const QString second = dir.filePath(QStringLiteral("second"));
    ASSERT_EQ(runTool(QStringLiteral("cp"), {QStringLiteral("-a"), root, second}).status, 0);
    const QStringList before = listing(root), secondBefore = listing(second);
    Value input(Array{Value(Dictionary{{"imageRoot", root}, {"kUserArrayKey", Array{Value(record("jane"))}}}),
                      Value(Dictionary{{"imageRoot", second}, {"kUserArrayKey", Array{Value(record("maria"))}}})});
    EXPECT_TRUE(run(input).contains(QStringLiteral("\"maria\" cannot be created")));
    EXPECT_EQ(listing(root), before);
    EXPECT_EQ(listing(second), secondBefore);
}

// Two items that name one image (as the action's own image root gives every item) are one change
// of that image: the same record in both is a name taken, before anything is made.
TEST_F(CreateAccountsRun, ItemsOfOneImageAreCheckedTogether) {
    const QStringList before = listing(root);
    Value input(Array{Value(Dictionary{{"kUserArrayKey", Array{Value(record("jane"))}}}),
                      Value(Dictionary{{"imageRoot", root + "/."}, {"kUserArrayKey", Array{Value(record("jane"))}}})});
    action.parameters().set(QStringLiteral("imageRoot"), root);
    const QString says = run(input);
    EXPECT_TRUE(says.contains(QStringLiteral("taken by a user or group"))) << says.toStdString();
    EXPECT_EQ(listing(root), before);
}

// The pipeline as a user runs it: the program loads both plug-ins, --env fills the image root.
TEST_F(CreateAccountsRun, TheProgramRunsBothActionsIntoTheImage) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HALVERD_PLUGIN_PATH", QStringLiteral(HALVERD_BUILD_PLUGIN_DIR));
    env.insert("HALVERD_KEY_FILE", dir.filePath("key"));
    env.insert("HALVERD_TRACE", "off");
    env.insert("LANGUAGE", "en");
    env.insert("IMAGE_ROOT", root);
    auto halverd = [&](const QStringList& args, const QByteArray& input = {}) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(HALVERD_BINARY), args);
        process.write(input);
        process.closeWriteChannel();
        process.waitForFinished(60000);
        return std::make_pair(process.exitCode(), QString::fromUtf8(process.readAllStandardError()));
    };
    const QString workflow = dir.filePath("jane.workflow");
    ASSERT_EQ(halverd({"new", workflow}).first, 0);
    ASSERT_EQ(halverd({"set", workflow, "userName=Jane Doe", "shortName=jane", "userImagePath=" + kPicture}).first, 0);
    ASSERT_EQ(halverd({"set", workflow, "--password"}, kSecret.toUtf8()).first, 0);
    ASSERT_EQ(halverd({"add", workflow, "com.zelmor.halverd.action.CreateAccounts"}).first, 0);
    ASSERT_EQ(halverd({"set", workflow, "--action", "1", "imageRoot=$(IMAGE_ROOT)"}).first, 0);

    auto [status, err] = halverd({"run", workflow, "--env", "--output", dir.filePath("out.plist")});
    ASSERT_EQ(status, 0) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("Created the account \"jane\" in ") + root)) << err.toStdString();
    EXPECT_TRUE(readFile(rootFile("etc/passwd")).contains("\njane:x:1001:1001:Jane Doe:"));
    // Again: the name is taken now; exit 1 with the action's text, and nothing changes.
    const QStringList before = listing(root);
    std::tie(status, err) = halverd({"run", workflow, "--env", "--output", dir.filePath("again.plist")});
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(err.contains(QStringLiteral("\"jane\" cannot be created"))) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("again.plist")));
    EXPECT_EQ(listing(root), before);
}

TEST_F(CreateAccountsRun, AnImageRootThatIsAnUnfilledReferenceFails) {
    const QStringList before = listing(root);
    EXPECT_TRUE(run(items({record("jane")}, QStringLiteral("$(IMAGE)"))).contains(QStringLiteral("--env")));
    action.parameters().set(QStringLiteral("imageRoot"), QString());
    Value noRoot(Array{Value(Dictionary{{"kUserArrayKey", Array{Value(record("jane"))}}})});
    EXPECT_TRUE(run(noRoot).contains(QStringLiteral("names no image root")));
    EXPECT_EQ(listing(root), before);
}

// The entries of a listing that are no leftover of a killed run.
QStringList withoutLeftovers(const QStringList& lines) {
    QStringList kept;
    for (const QString& line : lines)
        if (!line.contains(QStringLiteral(".halverd-run-"))) kept.append(line);
    return kept;
}

// Links in the image are followed as the image follows them: an absolute one to its own folder.
TEST_F(CreateAccountsRun, AHomeFolderThatIsALinkInTheImageIsFollowed) {
    ASSERT_TRUE(QDir(rootFile("home")).rename(rootFile("home"), rootFile("var/home")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/var/home"), rootFile("home")));
    ASSERT_EQ(run(items({record("jane")})), QString());
    EXPECT_EQ(readFile(rootFile("var/home/jane/.profile")), readFile(rootFile("etc/skel/.profile")));
    EXPECT_EQ(readFile(rootFile("var/home/jane/.face")), accounts::preparedAccountPicture(kPicture).png);
    EXPECT_TRUE(QFileInfo(rootFile("home")).isSymLink());
}

// Every file the run reads, as a named pipe or a device: refused at once, naming it.
TEST_F(CreateAccountsRun, SpecialFilesInTheImageAreRefusedAtOnce) {
    const char* const paths[] = {"etc/login.defs",       "etc/default/useradd",
                                 "etc/adduser.conf",     "etc/passwd",
                                 "etc/shadow",           "etc/group",
                                 "etc/gshadow",          "var/lib/AccountsService/users/jane",
                                 "etc/gdm3/daemon.conf", "etc/lightdm/lightdm.conf"};
    for (const char* inside : paths) {
        for (const bool device : {false, true}) {
            SCOPED_TRACE(std::string(inside) + (device ? " as a device" : " as a pipe"));
            QDir(root).removeRecursively();
            SetUp();
            const QByteArray path = QFile::encodeName(rootFile(inside));
            QFile::remove(rootFile(inside));
            QDir().mkpath(QFileInfo(rootFile(inside)).path());
            // The device is the kind /dev/zero is, made in the test's own folder.
            ASSERT_EQ(
                device ? ::mknod(path.constData(), S_IFCHR | 0600, makedev(1, 5)) : ::mkfifo(path.constData(), 0600),
                0);
            const QStringList before = listing(root);
            const QString says = run(items({record("jane")}));
            EXPECT_TRUE(says.contains(QString::fromUtf8(inside))) << says.toStdString();
            EXPECT_TRUE(says.contains(QStringLiteral("not a regular file"))) << says.toStdString();
            EXPECT_EQ(listing(root), before);
        }
    }
}

// The login records are sparse files of hundreds of megabytes: never read, never made dense.
TEST_F(CreateAccountsRun, SparseLoginRecordsAreLeftAlone) {
    for (const char* log : {"var/log/lastlog", "var/log/faillog"}) {
        const int fd = ::open(QFile::encodeName(rootFile(log)).constData(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 400 << 20), 0);
        ::close(fd);
    }
    ASSERT_EQ(run(items({record("jane")})), QString());
    for (const char* log : {"var/log/lastlog", "var/log/faillog"}) {
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(rootFile(log)).constData(), &st), 0);
        EXPECT_EQ(st.st_size, 400 << 20) << log;
        EXPECT_EQ(st.st_blocks, 0) << log;
    }
}

// A folder of the image swapped for a link to a folder outside it, midway through a run or by
// another process over and over during runs: whatever each run answers, nothing outside changes.
class CreateAccountsSwap : public CreateAccountsRun {
protected:
    void SetUp() override {
        CreateAccountsRun::SetUp();
        if (IsSkipped()) return;
        outside = dir.filePath(QStringLiteral("outside"));
        if (!QFileInfo::exists(outside)) {
            ASSERT_EQ(runTool(QStringLiteral("cp"),
                              {QStringLiteral("-a"), QStringLiteral(HALVERD_TEST_FIXTURES "/image-root/etc"), outside})
                          .status,
                      0);
            QDir().mkpath(outside + "/users");
            writeFile(outside + "/users/jane", "[User]\nSystemAccount=true\n");
        }
    }
    QString outside;
    const char* const swapped[4] = {"home/jane", "etc", "etc/gdm3", "var/lib/AccountsService/users"};
};

TEST_F(CreateAccountsSwap, MidwayThroughARun) {
    const QStringList outsideBefore = listing(outside);
    for (const char* inside : swapped) {
        for (const char* at : {"begun", "entries"}) {
            SCOPED_TRACE(std::string(inside) + " at " + at);
            QDir(root).removeRecursively();
            SetUp();
            QDir().mkpath(rootFile("var/lib/AccountsService/users"));
            const QByteArray path = QFile::encodeName(rootFile(inside)), moved = path + ".moved";
            const QByteArray target = QFile::encodeName(outside);
            accounts::setApplyStepHook([&](const char* step) {
                if (std::strcmp(step, at) != 0) return;
                ::rename(path.constData(), moved.constData());
                ::symlink(target.constData(), path.constData());
            });
            run(items({record("jane")}));
            accounts::setApplyStepHook({});
            EXPECT_EQ(listing(outside), outsideBefore);
        }
    }
}

TEST_F(CreateAccountsSwap, ByAnotherProcessDuringRuns) {
    const QStringList outsideBefore = listing(outside);
    for (const char* inside : swapped) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(inside) + " round " + std::to_string(round));
            QDir(root).removeRecursively();
            SetUp();
            QDir().mkpath(rootFile("var/lib/AccountsService/users"));
            const QByteArray path = QFile::encodeName(rootFile(inside)), moved = path + ".moved";
            const QByteArray target = QFile::encodeName(outside);
            const bool existed = QFileInfo::exists(rootFile(inside));
            std::atomic<bool> stop{false};
            std::thread flipper([&] {
                while (!stop.load()) {
                    if (existed) ::rename(path.constData(), moved.constData());
                    ::symlink(target.constData(), path.constData());
                    ::unlink(path.constData());
                    if (existed) ::rename(moved.constData(), path.constData());
                }
            });
            run(items({record("jane")}));
            stop.store(true);
            flipper.join();
            EXPECT_EQ(listing(outside), outsideBefore);
        }
    }
}

// The run stopped at one of its steps: by SIGTERM, SIGINT or SIGHUP it puts the image back;
// killed, it leaves only hidden leftovers, and the next run removes them and succeeds. The run
// is a child of the test's process, held at the step until the signal is sent.
TEST_F(CreateAccountsRun, AStoppedOrKilledRunLeavesNoHalfMadeAccount) {
    const std::pair<const char*, int> cases[] = {{"begun", SIGTERM},  {"entries", SIGTERM}, {"homes", SIGINT},
                                                 {"entries", SIGHUP}, {"begun", SIGKILL},   {"entries", SIGKILL},
                                                 {"homes", SIGKILL}};
    for (const auto& stop : cases) {
        const char* const at = stop.first;  // named here: a lambda below takes it
        const int signal = stop.second;
        SCOPED_TRACE(std::string(at) + " signal " + std::to_string(signal));
        QDir(root).removeRecursively();
        SetUp();
        const QStringList before = listing(root);
        int ready[2], hold[2], said[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(hold[1]);
            accounts::setApplyStepHook([&](const char* step) {
                if (std::strcmp(step, at) != 0) return;
                char byte = 1;
                [[maybe_unused]] const ssize_t n = ::write(ready[1], &byte, 1);
                // Held until the test has sent the signal and lets go.
                while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
                }
            });
            const QByteArray says = run(items({record("jane")})).toUtf8();
            [[maybe_unused]] const ssize_t n = ::write(said[1], says.constData(), size_t(says.size()));
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        ::close(said[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::kill(child, signal);
        ::close(hold[1]);
        QByteArray says;
        char buffer[4096];
        for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) says.append(buffer, qsizetype(n));
        ::close(ready[0]);
        ::close(said[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (signal == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status));
            // Nothing but hidden leftovers and the empty folders the change had made for its files.
            for (const QString& line : withoutLeftovers(listing(root))) {
                if (before.contains(line)) continue;
                EXPECT_TRUE(line.endsWith(QStringLiteral(" folder")) && !line.startsWith(QStringLiteral("home/")))
                    << line.toStdString();
            }
            EXPECT_EQ(run(items({record("jane")})), QString());
            EXPECT_TRUE(readFile(rootFile("etc/passwd")).contains("\njane:x:1001:1001:Jane Doe:"));
            EXPECT_TRUE(QFileInfo(rootFile("home/jane/.face")).isFile());
            EXPECT_EQ(withoutLeftovers(listing(root)), listing(root));
        } else {
            EXPECT_TRUE(WIFEXITED(status));
            EXPECT_TRUE(says.contains("stopped by")) << says.constData();
            EXPECT_TRUE(says.contains("put back as it was")) << says.constData();
            EXPECT_EQ(listing(root), before);
        }
    }
}

// The image's login.defs names the hash method and its cost; a weak or unknown method is refused
// before anything changes, with what to set instead.
TEST_F(CreateAccountsRun, HashesInTheImagesMethodAndRefusesAWeakOne) {
    struct Case {
        const char* defs;
        const char* hashStart;  // "" when refused
        const char* says;
        const char* advice = "set ENCRYPT_METHOD YESCRYPT or SHA512";
    };
    const Case cases[] = {
        {"ENCRYPT_METHOD BCRYPT\nBCRYPT_MIN_ROUNDS 4\n", "$2b$04$", ""},
        {"ENCRYPT_METHOD BLOWFISH\nBCRYPT_MAX_ROUNDS 5\n", "$2b$05$", ""},
        // Only the costs of the method in use count.
        {"ENCRYPT_METHOD SHA256\nSHA_CRYPT_MIN_ROUNDS 6000\nBCRYPT_MIN_ROUNDS 31\n", "$5$rounds=6000$", ""},
        {"ENCRYPT_METHOD YESCRYPT\nYESCRYPT_COST_FACTOR 3\nSHA_CRYPT_MIN_ROUNDS 999999999\n", "$y$j7T$", ""},
        {"ENCRYPT_METHOD DES\n", "", "ENCRYPT_METHOD DES, a weak hash"},
        {"ENCRYPT_METHOD MD5\n", "", "ENCRYPT_METHOD MD5, a weak hash"},
        {"ENCRYPT_METHOD ROT13\n", "", "ENCRYPT_METHOD ROT13, which names no hash method"},
        // A cost that would take hours is refused, never lowered.
        {"ENCRYPT_METHOD BCRYPT\nBCRYPT_MIN_ROUNDS 31\n", "", "BCRYPT_MIN_ROUNDS 31, above 16",
         "set BCRYPT_MIN_ROUNDS 16 or less there"},
        {"ENCRYPT_METHOD BCRYPT\nBCRYPT_MIN_ROUNDS 4\nBCRYPT_MAX_ROUNDS 17\n", "", "BCRYPT_MAX_ROUNDS 17, above 16",
         "set BCRYPT_MAX_ROUNDS 16 or less there"},
        {"ENCRYPT_METHOD SHA512\nSHA_CRYPT_MAX_ROUNDS 999999999\n", "",
         "SHA_CRYPT_MAX_ROUNDS 999999999, above 10000000", "or less there"},
        {"ENCRYPT_METHOD SHA256\nSHA_CRYPT_MIN_ROUNDS 10000001\n", "", "SHA_CRYPT_MIN_ROUNDS 10000001, above",
         "or less there"},
        {"YESCRYPT_COST_FACTOR 11\n", "", "YESCRYPT_COST_FACTOR 11, above 10", "set YESCRYPT_COST_FACTOR 10 or less"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.defs);
        QDir(root).removeRecursively();
        SetUp();
        writeFile(rootFile("etc/login.defs"),
                  readFile(rootFile("etc/login.defs")).replace("ENCRYPT_METHOD YESCRYPT\n", c.defs));
        const QStringList before = listing(root);
        const QString says = run(items({record("jane", false, false)}));
        if (!*c.hashStart) {
            EXPECT_TRUE(says.contains(QString::fromLatin1(c.says))) << says.toStdString();
            EXPECT_TRUE(says.contains(QString::fromLatin1(c.advice))) << says.toStdString();
            EXPECT_EQ(listing(root), before);
            continue;
        }
        ASSERT_EQ(says, QString());
        QByteArray hash;
        for (const QByteArray& line : readFile(rootFile("etc/shadow")).split('\n'))
            if (line.startsWith("jane:")) hash = line.split(':').value(1);
        EXPECT_TRUE(hash.startsWith(c.hashStart)) << hash.constData();
        EXPECT_EQ(QByteArray(crypt(kSecret.toUtf8().constData(), hash.constData())), hash);
    }
}

// An item that names an image but holds no list of records, or a record that is no dictionary,
// is a fault that names the item; never a run that does nothing and exits 0.
TEST_F(CreateAccountsRun, AnItemOfTheWrongShapeFailsNamingIt) {
    const Value good(Dictionary{{"imageRoot", root}, {"kUserArrayKey", Array{Value(record("jane"))}}});
    const std::pair<Value, const char*> cases[] = {
        {Value(Array{good, Value(Dictionary{{"imageRoot", root}})}), "Item 1 of the input names the image root"},
        {Value(Array{Value(Dictionary{{"imageRoot", root}, {"kUserArrayKey", Dictionary{{"shortName", "jane"}}}})}),
         "Item 0 of the input holds a dictionary under \"kUserArrayKey\""},
        {Value(Array{
             Value(Dictionary{{"imageRoot", root}, {"kUserArrayKey", Array{Value(record("jane")), Value("joe")}}})}),
         "Record 1 of item 0 of the input is a string"},
    };
    const QStringList before = listing(root);
    for (const auto& [input, says] : cases) {
        const QString text = run(input);
        EXPECT_TRUE(text.contains(QString::fromUtf8(says))) << text.toStdString();
    }
    // The action's own image root names one for every item.
    action.parameters().set(QStringLiteral("imageRoot"), root);
    EXPECT_TRUE(
        run(Value(Array{Value(Dictionary{})})).contains(QStringLiteral("Item 0 of the input names the image root")));
    EXPECT_EQ(listing(root), before);
}

// This machine's own root is never taken for an image unless the action allows it. The real root
// is only ever refused here: the name asked for is taken there, so that nothing could change
// even if the refusal were missing.
TEST_F(CreateAccountsRun, TheRunningSystemIsRefusedUnlessAllowed) {
    ASSERT_TRUE(QFile::link(QStringLiteral("/"), dir.filePath(QStringLiteral("system"))));
    for (const QString& system : {QStringLiteral("/"), QStringLiteral("/."), dir.filePath(QStringLiteral("system"))}) {
        const QString says = run(items({record("root")}, system));
        EXPECT_TRUE(says.contains(QStringLiteral("is the running system's own root"))) << says.toStdString();
    }

    // A folder that stands for the running system: refused, then allowed.
    accounts::setRunningSystemRoot(root);
    const QStringList before = listing(root);
    EXPECT_TRUE(run(items({record("jane")})).contains(QStringLiteral("is the running system's own root")));
    EXPECT_EQ(listing(root), before);
    action.parameters().set(QStringLiteral("allowRunningSystem"), true);
    EXPECT_EQ(run(items({record("jane")})), QString());
    EXPECT_TRUE(readFile(rootFile("etc/passwd")).contains("\njane:x:1001:1001:Jane Doe:"));
}

// A path that names the running system at one moment and an image at another (a link another
// program flips): the folder that is changed is the one compared, so the running system (here a
// folder that stands for it) is never changed, whatever each run answers.
TEST_F(CreateAccountsRun, ALinkFlippedToTheRunningSystemIsRefused) {
    const QString system = dir.filePath(QStringLiteral("system"));
    ASSERT_EQ(runTool(QStringLiteral("cp"), {QStringLiteral("-a"), root, system}).status, 0);
    accounts::setRunningSystemRoot(system);
    const QStringList systemBefore = listing(system);
    const QByteArray flip = QFile::encodeName(dir.filePath(QStringLiteral("flip")));
    const QByteArray toImage = QFile::encodeName(root), toSystem = QFile::encodeName(system);
    const QByteArray next = flip + ".next";
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (bool image = true; !stop.load(); image = !image) {
            ::symlink(image ? toImage.constData() : toSystem.constData(), next.constData());
            ::rename(next.constData(), flip.constData());
        }
    });
    for (int round = 0; round < 20; ++round)
        run(items({record(QStringLiteral("jane%1").arg(round), false, false)}, QFile::decodeName(flip)));
    stop.store(true);
    flipper.join();
    EXPECT_EQ(listing(system), systemBefore);
}

// Another step of the pipeline that changes the image's account files after the run has read
// them: the run fails rather than write over what the other step wrote.
TEST_F(CreateAccountsRun, AnAccountFileChangedDuringTheRunIsNeverOverwritten) {
    const QString passwd = rootFile("etc/passwd");
    const QByteArray other = readFile(passwd) + "other:x:1500:1500::/home/other:/bin/sh\n";
    accounts::setApplyStepHook([&](const char* step) {
        if (std::strcmp(step, "entries") != 0) return;
        writeFile(passwd + ".new", other);
        ::rename(QFile::encodeName(passwd + ".new").constData(), QFile::encodeName(passwd).constData());
    });
    const QString says = run(items({record("jane")}));
    EXPECT_TRUE(says.contains(QStringLiteral("etc/passwd was changed by another program"))) << says.toStdString();
    EXPECT_EQ(readFile(passwd), other);
    EXPECT_FALSE(readFile(rootFile("etc/shadow")).contains("\njane:"));
    EXPECT_FALSE(QFileInfo::exists(rootFile("home/jane")));
}

// Folders and files mounted into the image's skel (as a build mounts its /proc or /run, or binds
// a folder of this machine) are never copied into a home. Needs a mount namespace of its own.
TEST_F(CreateAccountsRun, NothingMountedIntoTheSkelIsCopied) {
    if (runTool(QStringLiteral("unshare"),
                {QStringLiteral("--mount"), QStringLiteral("mount"), QStringLiteral("--bind"), dir.path(), dir.path()})
            .status != 0)
        GTEST_SKIP() << "no mount namespace here";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HALVERD_PLUGIN_PATH", QStringLiteral(HALVERD_BUILD_PLUGIN_DIR));
    env.insert("HALVERD_KEY_FILE", dir.filePath("key"));
    env.insert("HALVERD_TRACE", "off");
    env.insert("LANGUAGE", "en");
    auto halverd = [&](const QString& program, const QStringList& args, const QByteArray& input = {}) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program, args);
        process.write(input);
        process.closeWriteChannel();
        process.waitForFinished(60000);
        return std::make_pair(process.exitCode(), QString::fromUtf8(process.readAllStandardError()));
    };
    const QString binary = QStringLiteral(HALVERD_BINARY), workflow = dir.filePath("jane.workflow");
    ASSERT_EQ(halverd(binary, {"new", workflow}).first, 0);
    ASSERT_EQ(
        halverd(binary, {"set", workflow, "userName=Jane Doe", "shortName=jane", "userImagePath=" + kPicture}).first,
        0);
    ASSERT_EQ(halverd(binary, {"set", workflow, "--password"}, kSecret.toUtf8()).first, 0);
    ASSERT_EQ(halverd(binary, {"add", workflow, "com.zelmor.halverd.action.CreateAccounts"}).first, 0);
    ASSERT_EQ(halverd(binary, {"set", workflow, "--action", "1", "imageRoot=" + root}).first, 0);
    const QString secrets = dir.filePath(QStringLiteral("secrets"));
    writeFile(secrets + "/token", "secret\n");
    QDir().mkpath(rootFile("etc/skel/bound"));
    writeFile(rootFile("etc/skel/.bound-file"), "placeholder\n");
    const QString script =
        QStringLiteral(
            "mount --bind '%1' '%2/etc/skel/bound' && mount --bind '%1/token' '%2/etc/skel/.bound-file' && "
            "exec '%3' run '%4' --output '%5'")
            .arg(secrets, root, binary, workflow, dir.filePath("out.plist"));
    const auto [status, err] =
        halverd(QStringLiteral("unshare"), {"--mount", "--propagation", "private", "sh", "-c", script});
    ASSERT_EQ(status, 0) << err.toStdString();
    EXPECT_EQ(readFile(rootFile("home/jane/.profile")), readFile(rootFile("etc/skel/.profile")));
    EXPECT_FALSE(QFileInfo::exists(rootFile("home/jane/bound/token")));
    EXPECT_FALSE(QFileInfo::exists(rootFile("home/jane/.bound-file")));
}

// The editor's form of the action: bound both ways, and harmless when the action goes first.
TEST(CreateAccountsForm, IsBoundToTheParametersAndOutlivesItsAction) {
    testing::ScopedEnvironment language{{"LANGUAGE", "de"}};
    // The run side has no form; the form module's action has one.
    EXPECT_EQ(halverd::CreateAccountsAction().loadView(nullptr), nullptr);
    auto action = std::make_unique<halverd::CreateAccountsForm>();
    action->setBundle(
        Bundle::bundleWithPath(QStringLiteral(HALVERD_BUILD_PLUGIN_DIR "/CreateAccounts.halverdaction")).value());
    action->parameters().set(QStringLiteral("adminGroup"), QStringLiteral("wheel"));
    std::unique_ptr<QWidget> form(formWidget(action->loadView(nullptr)));
    ASSERT_TRUE(form);
    auto* imageRoot = form->findChild<QLineEdit*>(QStringLiteral("imageRoot"));
    auto* adminGroup = form->findChild<QLineEdit*>(QStringLiteral("adminGroup"));
    ASSERT_TRUE(imageRoot && adminGroup);
    EXPECT_EQ(adminGroup->text(), QStringLiteral("wheel"));
    EXPECT_EQ(imageRoot->accessibleName(), QStringLiteral("Abbild-Wurzelverzeichnis"));
    QTest::keyClicks(imageRoot, QStringLiteral("/mnt/image"));
    EXPECT_EQ(action->parameters().value(u"imageRoot"), Value("/mnt/image"));
    auto* allowRunningSystem = form->findChild<QCheckBox*>(QStringLiteral("allowRunningSystem"));
    ASSERT_TRUE(allowRunningSystem);
    EXPECT_FALSE(allowRunningSystem->isChecked());
    EXPECT_EQ(allowRunningSystem->text(), QStringLiteral("Das &laufende System als Abbild-Wurzelverzeichnis erlauben"));
    allowRunningSystem->click();
    EXPECT_EQ(action->parameters().value(u"allowRunningSystem"), Value(true));
    action.reset();
    QTest::keyClicks(imageRoot, QStringLiteral("2"));  // edits no action that is gone
    EXPECT_EQ(imageRoot->text(), QStringLiteral("/mnt/image2"));
}

// The fields of a name's line in an account file of the root.
QStringList fieldsOf(const QByteArray& bytes, const char* name) {
    for (const QByteArray& line : bytes.split('\n'))
        if (line.startsWith(QByteArray(name) + ':')) return QString::fromUtf8(line).split(u':');
    return {};
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

const QString kKey =
    QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFWkSWSjgiOAZRZNRR8utJeKFlupNRVo8m0YYkpK92Ba jane@example");

// An image made like Debian's: adduser's ways (its commented defaults), SDDM without its folder
// of settings and with a PAM file that asks for a group, and no locales.
TEST_F(CreateAccountsRun, ADebianImageGetsTheAccountItsAdduserMakes) {
    useFixture("debian12-root");
    testing::ActivityLog log;
    ASSERT_EQ(run(items({record("jane")})), QString());
    EXPECT_EQ(runTool(QStringLiteral("pwck"), {QStringLiteral("-r"), QStringLiteral("-R"), root}).output, QString());
    EXPECT_EQ(runTool(QStringLiteral("grpck"), {QStringLiteral("-r"), QStringLiteral("-R"), root}).output, QString());

    EXPECT_EQ(fieldsOf(readFile(rootFile("etc/passwd")), "jane").value(6), QStringLiteral("/bin/bash"));
    EXPECT_EQ(modeOf(rootFile("home/jane")), 0700u);
    EXPECT_EQ(readFile(rootFile("home/jane/.bashrc")), readFile(rootFile("etc/skel/.bashrc")));
    // The administrators' group and the one the automatic login's PAM file asks for; not the
    // extra groups, which adduser adds only when told to.
    const QByteArray group = readFile(rootFile("etc/group"));
    EXPECT_TRUE(group.contains("\nsudo:x:27:maria,jane\n")) << group.constData();
    EXPECT_TRUE(group.contains("\nnopasswdlogin:x:116:jane\n")) << group.constData();
    EXPECT_TRUE(group.contains("\nusers:x:100:maria\n")) << group.constData();

    const QString sddm = rootFile("etc/sddm.conf.d/autologin.conf");
    EXPECT_EQ(keyFileValue(sddm, "Autologin", "User"), QStringLiteral("jane"));
    EXPECT_EQ(keyFileValue(sddm, "Autologin", "Session"), QStringLiteral("plasmawayland.desktop"));
    EXPECT_EQ(modeOf(rootFile("etc/sddm.conf.d")), 0755u);

    // One warning for the missing locale, with the way to make it.
    const QStringList warnings = log.lines.filter(QStringLiteral("Warning"));
    ASSERT_EQ(warnings.size(), 1) << log.lines.join(u'|').toStdString();
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("de_DE.UTF-8"))) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("etc/locale.gen"))) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("locale-gen"))) << warnings[0].toStdString();
}

TEST_F(CreateAccountsRun, TheImagesSettingsForPeopleAreFollowed) {
    struct Case {
        const char* name;
        const char* fixture;
        std::function<void()> prepare;
        const char* shell;
        mode_t home;
        const char* joins;  // a group line of etc/group, or ""
        const char* session;
        const char* warns;  // "" for no warning beyond the locale's
    };
    const std::vector<Case> cases = {
        {"adduser's own settings", "debian12-root",
         [&] {
             writeFile(rootFile("etc/adduser.conf"),
                       "DSHELL=/usr/bin/dash\nDIR_MODE=0750\nADD_EXTRA_GROUPS=1\nEXTRA_GROUPS=\"users plugdev\"\n");
         },
         "/usr/bin/dash", 0750, "\nusers:x:100:maria,jane\n", "plasmawayland.desktop", "no group plugdev"},
        {"no adduser: useradd's shell, login.defs' mode", "debian12-root",
         [&] { QFile::remove(rootFile("etc/adduser.conf")); }, "/bin/sh", 0750, "", "plasmawayland.desktop", ""},
        {"the session named", "debian12-root",
         [&] { action.parameters().set(QStringLiteral("autoLoginSession"), QStringLiteral("plasma.desktop")); },
         "/bin/bash", 0700, "", "plasma.desktop", ""},
        {"only X sessions", "debian12-root", [&] { QDir(rootFile("usr/share/wayland-sessions")).removeRecursively(); },
         "/bin/bash", 0700, "", "plasma.desktop", ""},
        // What useradd would have warned of reaches the log.
        {"useradd's warnings", "wheel-root",
         [&] {
             writeFile(rootFile("etc/default/useradd"),
                       readFile(rootFile("etc/default/useradd")) + "CREATE_MAIL_SPOOL=yes\n");
         },
         "/bin/bash", 0700, "\nautologin:x:981:jane\n", nullptr, "the image has no group mail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        action.parameters().set(QStringLiteral("autoLoginSession"), QString());
        useFixture(c.fixture);
        c.prepare();
        testing::ActivityLog log;
        ASSERT_EQ(run(items({record("jane")})), QString());
        EXPECT_EQ(runTool(QStringLiteral("pwck"), {QStringLiteral("-r"), QStringLiteral("-R"), root}).output,
                  QString());
        EXPECT_EQ(fieldsOf(readFile(rootFile("etc/passwd")), "jane").value(6), QString::fromLatin1(c.shell));
        EXPECT_EQ(modeOf(rootFile("home/jane")), c.home);
        if (*c.joins) {
            EXPECT_TRUE(readFile(rootFile("etc/group")).contains(c.joins))
                << readFile(rootFile("etc/group")).constData();
        }
        if (c.session) {
            EXPECT_EQ(keyFileValue(rootFile("etc/sddm.conf.d/autologin.conf"), "Autologin", "Session"),
                      QString::fromLatin1(c.session));
        }
        // The warnings beyond the locale's (which the Debian image lacks).
        QStringList others;
        for (const QString& line : log.lines)
            if (line.contains(QStringLiteral("Warning")) && !line.contains(QStringLiteral("locale-gen")))
                others.append(line);
        EXPECT_EQ(others.size(), *c.warns ? 1 : 0) << log.lines.join(u'|').toStdString();
        if (*c.warns) {
            EXPECT_TRUE(others.value(0).contains(QString::fromUtf8(c.warns))) << others.join(u'|').toStdString();
        }
    }
}

// An image of another family: a wheel group, LightDM whose PAM file asks for "autologin", the
// account's locale made; and a record with every account option.
TEST_F(CreateAccountsRun, TheAccountOptionsOfARecordAreMade) {
    useFixture("wheel-root");
    Dictionary options = record("jane");
    options.set(QStringLiteral("loginShell"), QStringLiteral("/usr/bin/zsh"));
    options.set(QStringLiteral("extraGroups"), Array{Value("audio"), Value("users")});
    options.set(QStringLiteral("userID"), 2000);
    options.set(QStringLiteral("sshAuthorizedKeys"), Array{Value(kKey)});
    options.set(QStringLiteral("expirePassword"), true);
    options.set(QStringLiteral("lockPassword"), true);
    testing::ActivityLog log;
    ASSERT_EQ(run(items({options, record("joe", false, false)})), QString());
    EXPECT_EQ(runTool(QStringLiteral("pwck"), {QStringLiteral("-r"), QStringLiteral("-R"), root}).output, QString());
    EXPECT_EQ(runTool(QStringLiteral("grpck"), {QStringLiteral("-r"), QStringLiteral("-R"), root}).output, QString());

    const QStringList jane = fieldsOf(readFile(rootFile("etc/passwd")), "jane");
    EXPECT_EQ(jane.value(2), QStringLiteral("2000"));
    EXPECT_EQ(jane.value(6), QStringLiteral("/usr/bin/zsh"));
    const QByteArray group = readFile(rootFile("etc/group"));
    for (const char* line :
         {"\nwheel:x:10:maria,jane\n", "\nautologin:x:981:jane\n", "\naudio:x:63:jane\n", "\nusers:x:100:jane\n"})
        EXPECT_TRUE(group.contains(line)) << line << group.constData();
    EXPECT_EQ(keyFileValue(rootFile("etc/lightdm/lightdm.conf"), "Seat:*", "autologin-user"), QStringLiteral("jane"));

    // Locked: "!" before the hash, which still checks; expired: changed last on day 0.
    const QStringList shadow = fieldsOf(readFile(rootFile("etc/shadow")), "jane");
    ASSERT_TRUE(shadow.value(1).startsWith(QStringLiteral("!$y$"))) << shadow.join(u':').toStdString();
    const QByteArray hash = shadow.value(1).mid(1).toUtf8();
    EXPECT_EQ(QByteArray(crypt(kSecret.toUtf8().constData(), hash.constData())), hash);
    EXPECT_EQ(shadow.value(2), QStringLiteral("0"));
    // A record without options is made as before.
    const QStringList joe = fieldsOf(readFile(rootFile("etc/shadow")), "joe");
    EXPECT_TRUE(joe.value(1).startsWith(QStringLiteral("$y$")));
    EXPECT_NE(joe.value(2), QStringLiteral("0"));
    EXPECT_EQ(fieldsOf(readFile(rootFile("etc/passwd")), "joe").value(6), QStringLiteral("/bin/bash"));
    EXPECT_FALSE(QFileInfo::exists(rootFile("home/joe/.ssh")));

    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(rootFile("home/jane/.ssh")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 2000u);
    ASSERT_EQ(::lstat(QFile::encodeName(rootFile("home/jane/.ssh/authorized_keys")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 2000u);
    EXPECT_EQ(readFile(rootFile("home/jane/.ssh/authorized_keys")), kKey.toUtf8() + '\n');
    const Tool fingerprint = runTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-l"), QStringLiteral("-f"),
                                                                    rootFile("home/jane/.ssh/authorized_keys")});
    EXPECT_EQ(fingerprint.status, 0) << fingerprint.output.toStdString();
    EXPECT_TRUE(fingerprint.output.contains(QStringLiteral("jane@example (ED25519)")))
        << fingerprint.output.toStdString();
    // The image has the locale of the language: no warning.
    EXPECT_EQ(log.lines.filter(QStringLiteral("Warning")), QStringList());
}

TEST_F(CreateAccountsRun, AStaleAccountServiceFileIsReplaced) {
    useFixture("debian12-root");
    writeFile(rootFile("var/lib/AccountsService/users/jane"),
              "[User]\nLanguage=fr_FR.UTF-8\nPasswordHint=the old one\nXSession=gnome\n");
    Dictionary plain = record("jane", false, false);
    plain.remove(QStringLiteral("passwordHint"));
    plain.remove(QStringLiteral("userLanguage"));
    ASSERT_EQ(run(items({plain})), QString());
    const QString user = rootFile("var/lib/AccountsService/users/jane");
    EXPECT_EQ(keyFileValue(user, "User", "SystemAccount"), QStringLiteral("false"));
    for (const char* key : {"Language", "PasswordHint", "XSession"})
        EXPECT_EQ(keyFileValue(user, "User", key), std::nullopt) << key;
}

TEST_F(CreateAccountsRun, AnImageWithoutDisplayManagerGetsOneWarning) {
    useFixture("wheel-root");
    QDir(rootFile("etc/lightdm")).removeRecursively();
    testing::ActivityLog log;
    ASSERT_EQ(run(items({record("jane")})), QString());
    const QStringList warnings = log.lines.filter(QStringLiteral("Warning"));
    ASSERT_EQ(warnings.size(), 1) << log.lines.join(u'|').toStdString();
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("no display manager"))) << warnings[0].toStdString();
    EXPECT_FALSE(readFile(rootFile("etc/group")).contains("autologin:x:981:jane"));
}

TEST_F(CreateAccountsRun, WhatTheImageCannotTakeIsRefusedWithNothingChanged) {
    auto with = [&](const char* key, Value value) {
        Dictionary r = record("jane");
        r.set(QString::fromLatin1(key), std::move(value));
        return r;
    };
    struct Case {
        const char* name;
        const char* fixture;
        std::vector<Dictionary> records;
        std::function<void()> prepare;
        const char* says;
    };
    const std::vector<Case> cases = {
        // A home left by an account that was removed, owned by a uid another account may have.
        {"home left behind",
         "debian12-root",
         {record("jane")},
         [&] {
             QDir().mkpath(rootFile("home/jane"));
             ::chown(QFile::encodeName(rootFile("home/jane")).constData(), 1000, 1000);
         },
         "home/jane exists already"},
        {"home left as a link",
         "debian12-root",
         {record("jane")},
         [&] { QFile::link(QStringLiteral("maria"), rootFile("home/jane")); },
         "home/jane exists already"},
        {"shell not listed", "wheel-root", {with("loginShell", "/bin/fish")}, {}, "/bin/fish is not listed in"},
        {"adduser's shell not listed",
         "debian12-root",
         {record("jane")},
         [&] { writeFile(rootFile("etc/adduser.conf"), "DSHELL=/bin/zsh\n"); },
         "/bin/zsh is not listed in"},
        {"shell with a colon", "wheel-root", {with("loginShell", "/bin/sh:x")}, {}, "is not listed in"},
        {"group missing",
         "wheel-root",
         {with("extraGroups", Array{Value("audio"), Value("video")})},
         {},
         "no group \"video\""},
        {"uid taken", "wheel-root", {with("userID", 1000)}, {}, "user ID 1000 is taken"},
        {"uid taken in the run",
         "wheel-root",
         {with("userID", 3000),
          [&] {
              Dictionary r = record("joe", false, false);
              r.set(QStringLiteral("userID"), 3000);
              return r;
          }()},
         {},
         "user ID 3000 is taken"},
        {"uid of the wrong kind", "wheel-root", {with("userID", "2000")}, {}, "\"userID\" is of the wrong kind"},
        {"groups of the wrong kind",
         "wheel-root",
         {with("extraGroups", "audio,users")},
         {},
         "\"extraGroups\" is of the wrong kind"},
        {"key of two lines",
         "wheel-root",
         {with("sshAuthorizedKeys", Array{Value(kKey), Value(kKey + "\nssh-ed25519 AAAA x")})},
         {},
         "SSH key 2"},
        {"PAM asks for a missing group",
         "debian12-root",
         {record("jane")},
         [&] {
             writeFile(rootFile("etc/group"), readFile(rootFile("etc/group")).replace("nopasswdlogin:x:116:\n", ""));
             writeFile(rootFile("etc/gshadow"), readFile(rootFile("etc/gshadow")).replace("nopasswdlogin:!::\n", ""));
         },
         "asks for the group \"nopasswdlogin\""},
        {"SDDM without a session",
         "debian12-root",
         {record("jane")},
         [&] {
             QDir(rootFile("usr/share/wayland-sessions")).removeRecursively();
             QDir(rootFile("usr/share/xsessions")).removeRecursively();
         },
         "needs a session"},
        {"a display manager that cannot be set",
         "wheel-root",
         {record("jane")},
         [&] {
             QDir().mkpath(rootFile("etc/systemd/system"));
             QFile::link(QStringLiteral("/lib/systemd/system/lxdm.service"),
                         rootFile("etc/systemd/system/display-manager.service"));
         },
         "(lxdm.service) cannot be set"},
        {"only a display manager that cannot be set",
         "wheel-root",
         {record("jane")},
         [&] {
             QDir(rootFile("etc/lightdm")).removeRecursively();
             writeFile(rootFile("etc/slim.conf"), "default_user\n");
         },
         "(etc/slim.conf) cannot be set"},
        {"a session name with a folder",
         "debian12-root",
         {record("jane")},
         [&] { action.parameters().set(QStringLiteral("autoLoginSession"), QStringLiteral("../../etc/shadow")); },
         "no session file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        action.parameters().set(QStringLiteral("autoLoginSession"), QString());
        useFixture(c.fixture);
        if (c.prepare) c.prepare();
        const QStringList before = listing(root);
        const QString says = run(items(c.records));
        EXPECT_TRUE(says.contains(QString::fromUtf8(c.says))) << says.toStdString();
        EXPECT_EQ(listing(root), before);
    }
}

}  // namespace
}  // namespace halverd
