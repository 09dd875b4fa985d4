// The account entries Create Accounts writes itself, against the shadow tools: for each image
// of a table, the same accounts are made once by the action's own code and once by this
// machine's `useradd --prefix`, `chpasswd --root --encrypted` and `chage --root --lastday 0` on a
// copy, and the account files must be the same, byte for byte; and pwck and grpck find nothing.
#include "actions/CreateAccounts/run/AccountCreator.h"
#include "actions/CreateAccounts/run/AccountEntries.h"

#include "support/Files.h"
#include "support/QtPrinting.h"
#include "support/ScopedEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace halverd::accounts {
namespace {

using testing::readFile;
using testing::writeFile;

// Names below etc of the image. Some may be absent from a fixture, so the comparison looks at
// existence as well as content.
const char* const kAccountFiles[] = {"passwd", "group", "shadow", "gshadow", "subuid", "subgid"};

// The result of one program run: its exit code, or -1 when a signal ended it, and its standard
// output and error merged and trimmed.
struct Tool {
    int status = -1;
    QString output;
};

Tool runTool(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // The input channel is closed after writing because chpasswd reads its lines up to the end of
    // input and would otherwise keep waiting.
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll()).trimmed()};
}

// Nothing is put between the old bytes and the new, so the old content has to end with a newline
// for the added text to start a line, and the added text has to bring its own.
void append(const QString& path, const QByteArray& bytes) { writeFile(path, readFile(path) + bytes); }

// One account described once for both ways of making it: ownEntries turns it into an
// AccountRequest, toolEntries into command arguments. The cases use designated initializers, which
// must follow the order of these fields.
struct Account {
    const char* name = "";
    const char* fullName = "";
    const char* shell = "";  // "" for the image's own
    QStringList groups = {};
    // Without a value the uid is left to be chosen, on the tools' side by leaving out --uid.
    std::optional<uint> uid = std::nullopt;
    // Read by ownEntries alone. The tools learn of it through sudo or wheel in groups, so an
    // administrator needs both, or the group files would differ.
    bool administrator = false;
    bool expire = false;
    bool lock = false;
};

// One row of the table. The function prepare runs once on each of two copies, so it must do the
// same both times; an empty warns means that no warning at all may come.
struct Case {
    const char* name;
    const char* fixture;
    std::function<void(const QString& root)> prepare;
    std::vector<Account> accounts;
    const char* warns;  // a text one of the warnings holds, or ""
};

// One fixed hash for both ways: hashing a password anew would bring a new salt, and the shadow
// files could never be equal.
const QByteArray kHash = "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$X3DX6M94c7o.9agCG9G317fhZg9SqC.5i5rd.RhAtQ7";

class AccountEntries : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so without root nothing is compared. The
    // chown in image() needs root too.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "useradd --prefix changes an image root only as root";
    }
    // A copy of the fixture, as the case prepares it, with the homes its accounts name.
    QString image(const Case& c, const QString& name) {
        // Several cases share a fixture and so the same path, such as debian12-root-own. The copy
        // of the case before is removed first, as cp would otherwise put the new one inside the
        // directory it finds there.
        const QString root = dir.filePath(QString::fromLatin1(c.fixture) + u'-' + name);
        QDir(root).removeRecursively();
        // The -a keeps owners, modes and links, so both copies start alike.
        EXPECT_EQ(runTool(QStringLiteral("cp"),
                          {QStringLiteral("-a"), QStringLiteral(HALVERD_TEST_FIXTURES "/") + c.fixture, root})
                      .status,
                  0);
        c.prepare(root);
        for (const char* folder : {"root", "home/maria", "var/lib/AccountsService"})
            QDir(root).mkpath(QString::fromLatin1(folder));
        ::chown(QFile::encodeName(root + "/home/maria").constData(), 1000, 1000);
        return root;
    }
    // The accounts made by the action's own code; its warnings.
    QStringList ownEntries(const QString& root, const std::vector<Account>& accounts) {
        AccountCreator creator(root);
        std::vector<AccountRequest> requests;
        for (const Account& a : accounts) {
            AccountRequest r;
            r.shortName = QString::fromUtf8(a.name);
            r.fullName = QString::fromUtf8(a.fullName);
            r.administrator = a.administrator;
            r.hash = kHash;
            r.loginShell = QString::fromUtf8(a.shell);
            // The request asks for the administrators' group through its flag, so sudo or wheel is
            // left out here. For wheel and autologin with administrator set, extraGroups holds
            // autologin alone, while useradd is given both names.
            for (const QString& group : a.groups)
                if (!(a.administrator && (group == u"sudo" || group == u"wheel"))) r.extraGroups.append(group);
            r.userID = a.uid;
            r.expirePassword = a.expire;
            r.lockPassword = a.lock;
            requests.push_back(r);
        }
        QStringList warnings;
        EXPECT_FALSE(creator.checkImage());
        // The requests are checked before apply, and a fault ends the run here with the image not
        // yet written to by apply.
        if (const auto fault = creator.check(requests)) {
            ADD_FAILURE() << fault->key.toStdString() << " " << fault->arguments.join(u'|').toStdString();
            return warnings;
        }
        const auto fault = creator.apply(requests, {}, [&](const QString& w) { warnings.append(w); });
        EXPECT_FALSE(fault) << (fault ? fault->arguments.join(u'|').toStdString() : std::string());
        return warnings;
    }
    // The accounts made by the shadow tools of this machine, one useradd each, then chpasswd and chage.
    void toolEntries(const QString& root, const std::vector<Account>& accounts, const QString& shell) {
        // Gathers one name:hash line for each account, so that a single chpasswd run after the
        // last useradd sets them together.
        QByteArray passwords;
        for (const Account& a : accounts) {
            // Homes are not compared, so useradd is told to make none.
            QStringList arguments = {QStringLiteral("--prefix"),
                                     root,
                                     QStringLiteral("--no-create-home"),
                                     QStringLiteral("--comment"),
                                     QString::fromUtf8(a.fullName),
                                     QStringLiteral("--shell"),
                                     *a.shell ? QString::fromUtf8(a.shell) : shell};
            if (a.uid) arguments << QStringLiteral("--uid") << QString::number(*a.uid);
            if (!a.groups.isEmpty()) arguments << QStringLiteral("--groups") << a.groups.join(u',');
            // The -- ends the options, so a name is never read as one.
            arguments << QStringLiteral("--") << QString::fromUtf8(a.name);
            const Tool added = runTool(QStringLiteral("/usr/sbin/useradd"), arguments);
            EXPECT_EQ(added.status, 0) << added.output.toStdString();
            // Locking has no command of its own: a ! put before the hash goes through chpasswd
            // unchanged into the shadow entry.
            passwords += QByteArray(a.name) + ':' + (a.lock ? "!" + kHash : kHash) + '\n';
        }
        const Tool set = runTool(QStringLiteral("/usr/sbin/chpasswd"),
                                 {QStringLiteral("--root"), root, QStringLiteral("--encrypted")}, passwords);
        EXPECT_EQ(set.status, 0) << set.output.toStdString();
        // This has to follow chpasswd, which records the day of the change in shadow and would
        // overwrite the 0 that marks a password as expired.
        for (const Account& a : accounts) {
            if (!a.expire) continue;
            EXPECT_EQ(runTool(QStringLiteral("/usr/bin/chage"),
                              {QStringLiteral("--root"), root, QStringLiteral("--lastday"), QStringLiteral("0"),
                               QStringLiteral("--"), QString::fromUtf8(a.name)})
                          .status,
                      0);
        }
    }

    QTemporaryDir dir;
    // The day of the password change, for both.
    testing::ScopedEnvironment epoch{{"SOURCE_DATE_EPOCH", "1700000000"}, {"LANGUAGE", "en"}};
};

TEST_F(AccountEntries, AreTheOnesTheShadowToolsMake) {
    // The cases capture this helper by reference, so it must live as long as their table.
    auto set = [](const QString& root, const char* file, const QByteArray& from, const QByteArray& to) {
        const QString path = root + "/etc/" + file;
        QByteArray bytes = readFile(path);
        // A fixture that no longer holds the text fails here, instead of the case quietly running
        // with the setting unchanged. The ASSERT leaves this lambda only, not the test.
        ASSERT_TRUE(bytes.contains(from)) << file << " " << from.constData();
        writeFile(path, bytes.replace(from, to));
    };
    const std::vector<Case> cases = {
        {"Debian 12",
         "debian12-root",
         [](const QString&) {},
         {{.name = "jane", .fullName = "Jane Doe", .groups = {"sudo"}, .administrator = true},
          {.name = "joe", .fullName = "Joe Bloggs,,,", .groups = {"audio", "users"}}},
         ""},
        {"wheel and autologin groups, the password expired and locked, mail spools without a group mail",
         "wheel-root",
         [](const QString& root) {
             append(root + "/etc/default/useradd", "CREATE_MAIL_SPOOL=yes\n");
             QDir(root).mkpath("var/spool/mail");
         },
         {{.name = "jane", .fullName = "Jane", .groups = {"wheel", "autologin"}, .administrator = true, .expire = true},
          {.name = "joe", .lock = true}},
         "the image has no group mail"},
        {"no private groups: the default group; mail spools of the group mail",
         "debian12-root",
         [&](const QString& root) {
             set(root, "login.defs", "USERGROUPS_ENAB yes", "USERGROUPS_ENAB no");
             append(root + "/etc/default/useradd", "CREATE_MAIL_SPOOL=yes\n");
             append(root + "/etc/group", "mail:x:8:\n");
             // The group goes into gshadow as well as group, since grpck reports a group found in
             // just one of them.
             append(root + "/etc/gshadow", "mail:*::\n");
             QDir(root).mkpath("var/mail");
         },
         {{.name = "jane", .fullName = "Jane", .groups = {"users"}},
          {.name = "joe", .fullName = "Joe", .shell = "/bin/sh"}},
         ""},
        {"no private groups: GROUP of etc/default/useradd, password ageing, INACTIVE and EXPIRE",
         "debian12-root",
         [&](const QString& root) {
             set(root, "login.defs", "USERGROUPS_ENAB yes", "USERGROUPS_ENAB no");
             append(root + "/etc/login.defs", "PASS_MAX_DAYS\t99999\nPASS_MIN_DAYS\t0\nPASS_WARN_AGE\t7\n");
             // With private groups off, GROUP names the primary group. EXPIRE is a date here but a
             // day number in shadow: 2030-01-02 is 21916 days after 1970-01-01.
             append(root + "/etc/default/useradd", "GROUP=audio\nINACTIVE=30\nEXPIRE=2030-01-02\n");
         },
         {{.name = "jane", .fullName = "Jane"}, {.name = "joe", .fullName = "Joe", .expire = true}},
         ""},
        {"no login.defs: the tools' own defaults, no private groups",
         "debian12-root",
         [](const QString& root) { QFile::remove(root + "/etc/login.defs"); },
         {{.name = "jane", .fullName = "Jane", .groups = {"users"}}, {.name = "joe", .fullName = "Joe"}},
         ""},
        {"uids used up to UID_MAX: the search starts again at UID_MIN",
         "debian12-root",
         [](const QString& root) {
             // The entry top holds UID_MAX, so counting on from the highest uid is impossible; low
             // holds 1001, so the search restarted at 1000 has a taken id to step over.
             append(root + "/etc/passwd", "top:x:60000:60000::/home/top:/bin/sh\nlow:x:1001:1001::/home/low:/bin/sh\n");
             append(root + "/etc/shadow", "top:!:19700::::::\nlow:!:19700::::::\n");
             append(root + "/etc/group", "top:x:60000:\nlow:x:1001:\n");
             append(root + "/etc/gshadow", "top:!::\nlow:!::\n");
             // pwck reports an account whose home is missing, and its output must be empty below.
             QDir(root).mkpath("home/top");
             QDir(root).mkpath("home/low");
         },
         {{.name = "jane", .fullName = "Jane"}, {.name = "joe", .fullName = "Joe"}},
         ""},
        {"a uid taken as a gid: the private group gets the next gid",
         "debian12-root",
         [](const QString& root) {
             // No account has the uid 1001, just this group its gid: the number is free for a user
             // but not for that user's private group.
             append(root + "/etc/group", "other:x:1001:\n");
             append(root + "/etc/gshadow", "other:!::\n");
         },
         {{.name = "jane", .fullName = "Jane", .groups = {"other"}},
          {.name = "joe", .fullName = "Joe", .groups = {"other"}}},
         ""},
        {"subordinate ids with holes, files without a final newline",
         "debian12-root",
         [](const QString& root) {
             append(root + "/etc/login.defs", "SUB_UID_COUNT\t65536\nSUB_GID_COUNT\t1000\n");
             // The ranges stand out of order. Taken are 100000 to 165535, 300000 to 365535 and
             // 500000 to 500009, so the hole from 165536 holds 134464 ids: room for two ranges of
             // 65536 but not for a third.
             writeFile(root + "/etc/subuid", "maria:300000:65536\nold:100000:65536\nsmall:500000:10");
             writeFile(root + "/etc/subgid", "maria:100000:65536");
             for (const char* file : {"/etc/group", "/etc/passwd", "/etc/shadow"}) {
                 QByteArray bytes = readFile(root + file);
                 // Takes off the final newline, so the first entry added has to begin a new line
                 // by itself.
                 bytes.chop(1);
                 writeFile(root + file, bytes);
             }
         },
         {{.name = "a1", .groups = {"users"}}, {.name = "a2"}, {.name = "a3"}, {.name = "a4", .uid = 5}},
         "the uid 5 of a4 is outside UID_MIN 1000 and UID_MAX 60000"},
        {"explicit uids, in range and above it",
         "image-root",
         [](const QString&) {},
         {{.name = "jane", .fullName = "Jane", .groups = {"sudo"}, .uid = 2000, .administrator = true},
          {.name = "joe", .fullName = "Joe"},
          {.name = "ann", .fullName = "Ann", .uid = 70000}},
         "the uid 70000 of ann is outside UID_MIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both copies are prepared before either way of making accounts runs, and the shell is
        // read from a copy still unchanged.
        const QString own = image(c, QStringLiteral("own")), tools = image(c, QStringLiteral("tools"));
        // The shell the image gives people: adduser's, else SHELL of etc/default/useradd.
        QString shell = QStringLiteral("/bin/bash");
        // With an adduser.conf the shell stays /bin/bash. Otherwise SHELL=/bin/sh gives /bin/sh,
        // the last such line wins, and a file without one leaves /bin/bash.
        if (!QFileInfo::exists(own + "/etc/adduser.conf"))
            for (const QByteArray& line : readFile(own + "/etc/default/useradd").split('\n'))
                if (line.startsWith("SHELL=")) shell = QString::fromUtf8(line.mid(6));
        const QStringList warnings = ownEntries(own, c.accounts);
        toolEntries(tools, c.accounts, shell);
        for (const char* file : kAccountFiles) {
            const QString path = QStringLiteral("/etc/") + file;
            // Compared apart from the content, so that a missing file is not taken for an empty
            // one.
            EXPECT_EQ(QFileInfo::exists(own + path), QFileInfo::exists(tools + path)) << file;
            EXPECT_EQ(readFile(own + path).toStdString(), readFile(tools + path).toStdString()) << file;
        }
        // The mail spools, where the image asks for them: their modes and owners.
        for (const Account& a : c.accounts)
            for (const char* folder : {"/var/mail/", "/var/spool/mail/"}) {
                struct stat mine {
                }, theirs{};
                const int made = ::lstat(QFile::encodeName(own + folder + a.name).constData(), &mine);
                // Both calls give 0 or both give -1: a spool is there in both images or in
                // neither. Not following links, lstat compares the entry itself.
                ASSERT_EQ(made, ::lstat(QFile::encodeName(tools + folder + a.name).constData(), &theirs))
                    << folder << a.name;
                if (made != 0) continue;
                EXPECT_EQ(mine.st_mode, theirs.st_mode) << a.name;
                EXPECT_EQ(mine.st_uid, theirs.st_uid) << a.name;
                EXPECT_EQ(mine.st_gid, theirs.st_gid) << a.name;
                EXPECT_EQ(mine.st_size, 0) << a.name;
            }
        // With -r the checkers report without changing the files or asking questions, and anything
        // they print fails the case.
        EXPECT_EQ(runTool(QStringLiteral("pwck"), {QStringLiteral("-r"), QStringLiteral("-R"), own}).output, QString());
        EXPECT_EQ(runTool(QStringLiteral("grpck"), {QStringLiteral("-r"), QStringLiteral("-R"), own}).output,
                  QString());
        if (*c.warns) {
            EXPECT_TRUE(warnings.join(u'|').contains(QString::fromUtf8(c.warns))) << warnings.join(u'|').toStdString();
        } else {
            EXPECT_EQ(warnings, QStringList());
        }
    }
}

// The settings the tools would refuse or leave out, and the ids they cannot give.
TEST(AccountEntryRules, WhatTheToolsRefuseIsRefused) {
    const std::map<QString, QString> none;
    const QByteArray groups = "users:x:100:\n";
    // Three values are unusable and each brings one warning: soon and tomorrow leave their
    // settings at -1, and the unknown group gives way to gid 100, that of users.
    EntrySettings settings = entrySettings({{"UID_MIN", "2000"}, {"UID_MAX", "2001"}, {"PASS_MAX_DAYS", "soon"}},
                                           {{"GROUP", "nosuch"}, {"EXPIRE", "tomorrow"}}, groups);
    EXPECT_EQ(settings.passMaxDays, -1);
    EXPECT_EQ(settings.defaultGroup, gid_t(100));
    EXPECT_EQ(settings.expire, -1);
    EXPECT_EQ(settings.warnings.size(), 3) << settings.warnings.join(u'|').toStdString();

    // The two accounts fill the whole range from 2000 to 2001, so a third finds no uid.
    AccountFileBytes files = {{"passwd", "a:x:2000:2000::/home/a:/bin/sh\nb:x:2001:2001::/home/b:/bin/sh\n"},
                              {"shadow", ""},
                              {"group", groups}};
    const AccountFileBytes before = files;
    const EntriesResult full =
        addAccountEntries(files, settings, {NewEntry{.name = "c", .home = "/home/c", .shell = "/bin/sh"}}, 19000);
    ASSERT_TRUE(full.fault);
    EXPECT_TRUE(full.fault->contains(QStringLiteral("no free uid from 2000 to 2001")));
    // A fault must leave the caller's files as they were; the second half of this test goes on
    // with the same map.
    EXPECT_EQ(files, before);

    // A range of subordinate ids that does not fit.
    EntrySettings tight = entrySettings({{"SUB_UID_MIN", "100000"}, {"SUB_UID_MAX", "100009"}}, none, groups);
    // The range from 100000 to 100009 has ten ids and x holds the first five, so five are left,
    // too few for a new account.
    files[QStringLiteral("subuid")] = "x:100000:5\n";
    const EntriesResult sub =
        addAccountEntries(files, tight, {NewEntry{.name = "c", .home = "/home/c", .shell = "/bin/sh"}}, 19000);
    ASSERT_TRUE(sub.fault);
    EXPECT_TRUE(sub.fault->contains(QStringLiteral("subordinate ids"))) << sub.fault->toStdString();
}

TEST(AccountEntryRules, TheDayOfTheChangeFollowsSourceDateEpoch) {
    {
        testing::ScopedEnvironment epoch{{"SOURCE_DATE_EPOCH", "1700000000"}};
        // 1700000000 / 86400 is 19675.9, and the started day is cut off to 19675.
        EXPECT_EQ(shadowToday(), 19675);
    }
    // Not a number, or a time to come: today, as the tools take it (a day after that above).
    for (const char* text : {"soon", "99999999999999", "-5", "17e8"}) {
        testing::ScopedEnvironment epoch{{"SOURCE_DATE_EPOCH", text}};
        // Reading just the 17 of 17e8, or taking -5 as a time, would give a day near 0 and fail
        // here.
        EXPECT_GE(shadowToday(), 19675) << text;
        // The far future time would be day 1157407407, which passes the lower bound above, so it
        // is ruled out by itself.
        EXPECT_NE(shadowToday(), 99999999999999 / 86400) << text;
    }
}

}  // namespace
}  // namespace halverd::accounts
