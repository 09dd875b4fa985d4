// `halverd export`: the add-user action's account, with what the actions after it add, as
// cloud-init user data, a systemd JSON user record or a systemd userdb drop-in pair, with a
// password hash made from the decrypted password. The actions tell what they add through the
// plug-in interface (BundleAction::accountForExport, contributeToExport).
#include "cli/CommandWorkflow.h"
#include "cli/Commands.h"

#include "core/AccountName.h"
#include "core/AccountOptionRules.h"
#include "core/LocaleServices.h"
#include "core/PasswordHash.h"
#include "core/WorkflowDocument.h"
#include "core/VariableReference.h"
#include "core/FileManager.h"
#include "core/QIMCrypto.h"
#include "core/HostText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <utility>

namespace halverd::host {

namespace {

const char kExportHelp[] =
    "usage: halverd export WORKFLOW --as cloud-init|systemd-user [--action N] [--output FILE|-]\n"
    "       halverd export WORKFLOW --as systemd-userdb --uid N --output-dir DIR [--action N]\n"
    "\n"
    "Writes the account of the workflow's add-user action for another tool, with what the\n"
    "actions after it add (the administrators' group, the account options):\n"
    "  cloud-init         user data (#cloud-config) with one \"users\" entry: name, gecos,\n"
    "                     groups, shell, uid, ssh_authorized_keys, hashed_passwd, lock_passwd;\n"
    "                     a password to change at the first login as chpasswd's expire\n"
    "  systemd-user       a JSON user record (userName, realName, memberOf, preferredLanguage,\n"
    "                     autoLogin, shell, uid; the hash, the hint and the SSH keys in its\n"
    "                     \"privileged\" section)\n"
    "  systemd-userdb     that record as a drop-in pair in DIR: NAME.user, and\n"
    "                     NAME.user-privileged with the \"privileged\" section (owner only)\n"
    "WORKFLOW '-' reads the document from standard input.\n"
    "\n"
    "  --action N         the add-user action to export, counted from 0 (default: the first)\n"
    "  --output FILE|-    where it goes (default: standard output); a file is written\n"
    "                     atomically and readable by its owner only, since it holds the hash\n"
    "  --uid N            the drop-in's uid, 1 to 4294967294 (an account option's user ID\n"
    "                     must be the same)\n"
    "  --output-dir DIR   the existing folder of the drop-in (such as /etc/userdb); each file\n"
    "                     is written atomically\n"
    "\n"
    "The hash is yescrypt, made from the password decrypted with the key in force\n"
    "(HALVERD_KEY_FILE). The administrators' group is the Create Accounts action's, or \"sudo\".\n"
    "Exit status: 0 success; 1 the password does not decrypt; 2 bad usage or an unreadable or\n"
    "unsuitable workflow.\n";

const QString kCommand = QStringLiteral("export");

// A string as a YAML double-quoted scalar: a JSON string is one.
QByteArray yamlString(const QString& text) {
    QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return json.mid(1, json.size() - 2);
}

QByteArray yamlList(const QStringList& texts) {
    QByteArray out = "[";
    for (const QString& text : texts) out += (out.size() > 1 ? ", " : "") + yamlString(text);
    return out + "]";
}

QStringList textsOf(const Value& value) {
    QStringList texts;
    if (const Array* array = value.array())
        for (const Value& entry : *array) texts.append(entry.toString());
    return texts;
}

// The account as the actions made it, in the terms of the writers.
struct Account {
    QString name;
    QString fullName;
    bool administrator = false;
    bool autoLogin = false;
    QString hint;
    std::optional<QString> locale;
    QString adminGroup;
    QByteArray hash;
    // The account options.
    QString shell;
    QStringList extraGroups;
    std::optional<int64_t> uid;
    QStringList keys;
    bool expire = false;
    bool lock = false;

    Account(const Dictionary& record)
        : name(record.value(u"shortName").toString()),
          fullName(record.value(u"userName").toString()),
          administrator(record.value(u"isAdminUser").boolValue()),
          autoLogin(record.value(u"autoLoginUser").boolValue()),
          hint(record.value(u"passwordHint").toString()),
          locale(localeNameForLanguage(record.value(u"userLanguage").toString())),
          adminGroup(record.value(u"adminGroup").toString()),
          shell(record.value(account_options::kLoginShellKey).toString()),
          extraGroups(textsOf(record.value(account_options::kExtraGroupsKey))),
          keys(textsOf(record.value(account_options::kSshAuthorizedKeysKey))),
          expire(record.value(account_options::kExpirePasswordKey).boolValue()),
          lock(record.value(account_options::kLockPasswordKey).boolValue()) {
        if (adminGroup.isEmpty()) adminGroup = QStringLiteral("sudo");
        const Value id = record.value(account_options::kUserIdKey);
        if (const int64_t* given = id.integer()) uid = *given;
    }

    QStringList groups() const {
        QStringList all = administrator ? QStringList{adminGroup} : QStringList{};
        for (const QString& group : extraGroups)
            if (!all.contains(group)) all.append(group);
        return all;
    }
    // The hash as the account's password has it: a locked one cannot be matched.
    QString passwordHash() const { return (lock ? QStringLiteral("!") : QString()) + QString::fromLatin1(hash); }
};

QByteArray cloudConfig(const Account& account) {
    QByteArray out = "#cloud-config\nusers:\n";
    out += "  - name: " + yamlString(account.name) + '\n';
    out += "    gecos: " + yamlString(account.fullName) + '\n';
    if (const QStringList groups = account.groups(); !groups.isEmpty()) out += "    groups: " + yamlList(groups) + "\n";
    if (!account.shell.isEmpty()) out += "    shell: " + yamlString(account.shell) + '\n';
    if (account.uid) out += "    uid: " + QByteArray::number(*account.uid) + '\n';
    if (!account.keys.isEmpty()) out += "    ssh_authorized_keys: " + yamlList(account.keys) + '\n';
    out += "    hashed_passwd: " + yamlString(QString::fromLatin1(account.hash)) + '\n';
    out += account.lock ? "    lock_passwd: true\n" : "    lock_passwd: false\n";
    // A user entry has no expiry of its password; chpasswd sets the same hash and expires it. It
    // runs after the users are made, so a locked password is given to it locked.
    if (account.expire) {
        out += "chpasswd:\n  expire: true\n  users:\n";
        out += "    - name: " + yamlString(account.name) + "\n      type: hash\n";
        out += "      password: " + yamlString(account.passwordHash()) + '\n';
    }
    return out;
}

QJsonObject userRecord(const Account& account) {
    QJsonObject record{{"userName", account.name}, {"disposition", "regular"}, {"autoLogin", account.autoLogin}};
    if (!account.fullName.isEmpty()) record.insert("realName", account.fullName);
    if (const QStringList groups = account.groups(); !groups.isEmpty())
        record.insert("memberOf", QJsonArray::fromStringList(groups));
    if (account.locale) record.insert("preferredLanguage", *account.locale);
    if (!account.shell.isEmpty()) record.insert("shell", account.shell);
    if (account.uid) record.insert("uid", qint64(*account.uid));
    if (account.expire) record.insert("passwordChangeNow", true);
    QJsonObject privileged{{"hashedPassword", QJsonArray{account.passwordHash()}}};
    if (!account.hint.isEmpty()) privileged.insert("passwordHint", account.hint);
    if (!account.keys.isEmpty()) privileged.insert("sshAuthorizedKeys", QJsonArray::fromStringList(account.keys));
    record.insert("privileged", privileged);
    return record;
}

struct ExportRequest {
    QString path;
    QString as;
    std::optional<size_t> action;
    std::optional<QString> output;
    std::optional<uint32_t> uid;
    QString outputDir;
};

CommandResult<ExportRequest> parseRequest(const Options& options) {
    ExportRequest request;
    if (options.positional.size() != 1) return usageRefusal(kCommand, host::text("expected one WORKFLOW"));
    request.path = options.positional.front();
    const std::optional<QString> as = options.value(u"as");
    if (!as)
        return usageRefusal(kCommand,
                            host::text("--as cloud-init, --as systemd-user or --as systemd-userdb is needed"));
    if (*as != u"cloud-init" && *as != u"systemd-user" && *as != u"systemd-userdb")
        return usageRefusal(kCommand,
                            host::text("unknown format '%1' (cloud-init, systemd-user or systemd-userdb)").arg(*as));
    request.as = *as;
    if (auto given = options.value(u"action")) {
        request.action = placeNumber(*given);
        if (!request.action)
            return usageRefusal(kCommand, host::text("--action expects a number from 0, not '%1'").arg(*given));
    }
    const std::optional<QString>& output = request.output = options.value(u"output");
    const std::optional<QString> uid = options.value(u"uid");
    const std::optional<QString> folder = options.value(u"output-dir");
    if (request.as == u"systemd-userdb") {
        if (!uid || !folder)
            return usageRefusal(kCommand, host::text("--as systemd-userdb needs --uid N and --output-dir DIR"));
        if (output)
            return usageRefusal(
                kCommand, host::text("--output does not go with --as systemd-userdb, which writes into --output-dir"));
        request.uid = account_options::readUserId(*uid).uid;
        if (!request.uid)
            return usageRefusal(
                kCommand,
                host::text("--uid expects a user ID from 1 to 4294967294 other than 65534 and 65535, not '%1'")
                    .arg(*uid));
        if (folder->isEmpty()) return usageRefusal(kCommand, host::text("an empty file name"));
        if (!QFileInfo(*folder).isDir())
            return refusal(host::text("%1: is no folder; the drop-in goes into an existing folder").arg(*folder));
        request.outputDir = *folder;
        return request;
    }
    if (uid || folder)
        return usageRefusal(kCommand, host::text("--uid and --output-dir go with --as systemd-userdb only"));
    if (output && output->isEmpty()) return usageRefusal(kCommand, host::text("an empty file name"));
    if (output && *output != u"-" && QFileInfo::exists(*output) &&
        QFileInfo(*output).canonicalFilePath() == QFileInfo(request.path).canonicalFilePath())
        return refusal(host::text("%1: is the workflow itself; export never writes the workflow").arg(*output));
    return request;
}

// The account record the actions make: the account's maker (the one asked for, or else the first
// action that makes an account) gives it, each action after it adds to it.
CommandResult<Dictionary> recordOf(WorkflowSession& session, const ExportRequest& request, size_t& index) {
    const QString& path = request.path;
    auto contributionFailed = [&](size_t i, const Fault& fault) {
        return refusal(host::text("%1: action %2: %3").arg(path).arg(i).arg(fault.text));
    };
    std::optional<Dictionary> made;
    for (size_t i = request.action.value_or(0); i < session.actionCount() && !made; ++i) {
        Expected<std::optional<Dictionary>> account = session.action(i).accountForExport();
        if (!account) return contributionFailed(i, account.fault());
        if (*account) {
            made = std::move(**account);
            index = i;
        } else if (request.action) {
            break;
        }
    }
    if (!made) {
        if (!request.action) return refusal(host::text("%1: the workflow has no add-user action").arg(path));
        if (*request.action >= session.actionCount())
            return refusal(host::text("%1: there is no action %2 (the workflow has %3)")
                               .arg(path)
                               .arg(*request.action)
                               .arg(session.actionCount()));
        return refusal(host::text("%1: action %2 is no add-user action").arg(path).arg(*request.action));
    }
    Dictionary record = std::move(*made);
    bool last = true;
    for (size_t i = index + 1; i < session.actionCount(); ++i) {
        Expected<std::optional<Dictionary>> another = session.action(i).accountForExport();
        if (another && *another) last = false;
        if (Expected<void> added = session.action(i).contributeToExport(record, last); !added)
            return contributionFailed(i, added.fault());
    }
    return record;
}

// The account of the record, all but its hash.
CommandResult<void> accountOf(const Dictionary& record, const QString& path, size_t index) {
    const QString name = record.value(u"shortName").toString();
    if (name.isEmpty() || name.startsWith(u"$("))
        return refusal(host::text("%1: action %2 has no short name to export").arg(path).arg(index));
    // The name Create Accounts would take for a new person, so that no tool gets one it would
    // refuse or read as something else (an option, a second line, a field).
    if (!isValidAccountName(name))
        return refusal(host::text("%1: action %2: the short name \"%3\" is no login name for a new account "
                                  "(lower-case letters, digits, \"_\" and \"-\", at most 32 bytes, not "
                                  "starting with \"-\", not root)")
                           .arg(path)
                           .arg(index)
                           .arg(name));
    // A value that the pipeline fills in later has none yet: exported, the account would get the
    // reference itself as its full name, hint, group or option.
    for (const auto& [key, value] : record) {
        if (key == u"password") continue;
        const QStringList texts = value.array() ? textsOf(value) : QStringList{value.toString()};
        for (const QString& text : texts)
            if (hasVariableReferenceForm(text))
                return refusal(host::text("%1: \"%2\" is the variable reference %3, which export cannot fill in; "
                                          "store its value with 'halverd set'")
                                   .arg(path, key.view(), text));
    }
    return {};
}

// The hash of the record's password, decrypted with the key in force.
CommandResult<QByteArray> hashOf(const Dictionary& record, const QString& path, size_t index) {
    const Value crypt = record.value(u"passwordCrypt");
    if (!crypt.data()) {
        const QString password = record.value(u"password").toString();
        return refusal(
            password.startsWith(u"$(")
                ? host::text("%1: action %2: the password is a variable reference; export needs the password "
                             "stored with 'halverd set --password'")
                      .arg(path)
                      .arg(index)
                : host::text("%1: action %2: no password is stored; give one with 'halverd set --password'")
                      .arg(path)
                      .arg(index));
    }
    std::optional<QString> clear = QIMCrypto::decryptData(*crypt.data());
    if (!clear)
        return refusal(host::text("%1: action %2: the password does not decrypt with the key in force (see "
                                  "HALVERD_KEY_FILE); nothing was written")
                           .arg(path)
                           .arg(index),
                       ExitStatus::ActionFailed);
    if (clear->isEmpty())
        return refusal(host::text("%1: action %2: the password is empty; an account is never exported without one "
                                  "(give it with 'halverd set --password')")
                           .arg(path)
                           .arg(index));
    QByteArray bytes = clear->toUtf8();
    std::fill(clear->begin(), clear->end(), QChar(0));
    Expected<QByteArray> made = accounts::hashPassword(bytes, QString(), 0);
    wipeBytes(bytes);
    if (!made)
        return refusal(host::text("%1: action %2: no hash: %3").arg(path).arg(index).arg(made.faultText()),
                       ExitStatus::ActionFailed);
    return *made;
}

// Writes a file atomically; one that holds a secret (`ownerOnly`) is the owner's alone, also a
// file that was there before (or that a link names): it is made so before the write, which keeps
// the mode of a file it replaces, so that the secret is never readable by others, not even for a
// moment.
CommandResult<void> writeFile(const QString& path, const QByteArray& out, bool ownerOnly) {
    // A hash is the owner's alone, also in a file that was there before (or that a link names):
    // that file is written 0600 whatever the mode of the one it replaces, which keeps its own
    // mode when the write fails.
    Expected<void> written = ownerOnly ? FileManager::writeFileAtomicallyWithMode(path, out, 0600u)
                                       : FileManager::writeFileAtomically(path, out, 0644u);
    if (!written) return refusal(host::text("%1: cannot be written: %2").arg(path, written.faultText()));
    return {};
}

CommandResult<void> write(const ExportRequest& request, const QByteArray& out) {
    const std::optional<QString>& output = request.output;
    if (!output || *output == u"-") {
        if (!writeStandardOutput(out)) return standardOutputRefusal();
        return {};
    }
    return writeFile(*output, out, true);
}

// The drop-in pair of systemd's user database: the record without its privileged section, and
// that section alone in a file of the owner's. The privileged file comes first, so that a public
// record never names a hash that is not in place.
CommandResult<void> writeDropIn(const ExportRequest& request, const Account& account) {
    if (account.uid && *account.uid != int64_t(*request.uid))
        return refusal(host::text("%1: the account's user ID %2 (an account option) is not the --uid %3")
                           .arg(request.path)
                           .arg(*account.uid)
                           .arg(*request.uid));
    // The name becomes a file name in the folder: it names no other place.
    if (account.name.contains(u'/') || account.name.startsWith(u'.'))
        return refusal(host::text("%1: the short name \"%2\" cannot name a file").arg(request.path, account.name));
    QJsonObject record = userRecord(account);
    const QJsonObject privileged{{"privileged", record.take("privileged")}};
    record.insert("uid", qint64(*request.uid));
    const QDir folder(request.outputDir);
    HALVERD_TRY(writeFile(folder.filePath(account.name + QStringLiteral(".user-privileged")),
                          QJsonDocument(privileged).toJson(QJsonDocument::Indented), true));
    return writeFile(folder.filePath(account.name + QStringLiteral(".user")),
                     QJsonDocument(record).toJson(QJsonDocument::Indented), false);
}

CommandResult<void> exportAccount(const Options& options) {
    const ExportRequest request = HALVERD_TRY(parseRequest(options));
    WorkflowSession session;
    if (Expected<void> loaded = session.load(request.path); !loaded) return refusal(loaded.faultText());
    size_t index = 0;
    const Dictionary record = HALVERD_TRY(recordOf(session, request, index));
    HALVERD_TRY(accountOf(record, request.path, index));
    Account account(record);
    account.hash = HALVERD_TRY(hashOf(record, request.path, index));
    if (request.as == u"systemd-userdb") return writeDropIn(request, account);
    return write(request, request.as == u"cloud-init"
                              ? cloudConfig(account)
                              : QJsonDocument(userRecord(account)).toJson(QJsonDocument::Indented));
}

ExitStatus run(const Options& options) { return finish(exportAccount(options)); }

}  // namespace

const Command& exportCommand() {
    static const Command command{
        "export", kExportHelp, {{"as", "action", "output", "uid", "output-dir"}, {}, {}}, run, true};
    return command;
}

}  // namespace halverd::host
