// `halverd export`: the add-user action's account as cloud-init user data or as a systemd JSON
// user record, with a password hash made from the decrypted password.
#include "cli/CommandWorkflow.h"
#include "cli/Commands.h"

#include "core/LocaleServices.h"
#include "core/PasswordHash.h"
#include "core/WorkflowDocument.h"
#include "core/VariableReference.h"
#include "core/FileManager.h"
#include "core/QIMCrypto.h"
#include "core/HostText.h"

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
    "\n"
    "Writes the account of the workflow's add-user action for another tool:\n"
    "  cloud-init         user data (#cloud-config) with one \"users\" entry: name, gecos, the\n"
    "                     administrators' group, hashed_passwd, lock_passwd: false\n"
    "  systemd-user       a JSON user record (userName, realName, memberOf, preferredLanguage,\n"
    "                     autoLogin; the hash and the hint in its \"privileged\" section)\n"
    "WORKFLOW '-' reads the document from standard input.\n"
    "\n"
    "  --action N         the add-user action to export, counted from 0 (default: the first)\n"
    "  --output FILE|-    where it goes (default: standard output); a file is written\n"
    "                     atomically and readable by its owner only, since it holds the hash\n"
    "\n"
    "The hash is yescrypt, made from the password decrypted with the key in force\n"
    "(HALVERD_KEY_FILE). The administrators' group is the Create Accounts action's, or \"sudo\".\n"
    "Exit status: 0 success; 1 the password does not decrypt; 2 bad usage or an unreadable or\n"
    "unsuitable workflow.\n";

const QString kCommand = QStringLiteral("export");
// The create-accounts action of the document, whose "adminGroup" names the administrators' group.
const QString kCreateAccountsIdentifier = QStringLiteral("com.zelmor.halverd.action.CreateAccounts");

// A string as a YAML double-quoted scalar: a JSON string is one.
QByteArray yamlString(const QString& text) {
    QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return json.mid(1, json.size() - 2);
}

struct Account {
    QString name;
    QString fullName;
    bool administrator = false;
    bool autoLogin = false;
    QString hint;
    std::optional<QString> locale;
    QString adminGroup;
    QByteArray hash;
};

QByteArray cloudConfig(const Account& account) {
    QByteArray out = "#cloud-config\nusers:\n";
    out += "  - name: " + yamlString(account.name) + '\n';
    out += "    gecos: " + yamlString(account.fullName) + '\n';
    if (account.administrator) out += "    groups: [" + yamlString(account.adminGroup) + "]\n";
    out += "    hashed_passwd: " + yamlString(QString::fromLatin1(account.hash)) + '\n';
    out += "    lock_passwd: false\n";
    return out;
}

QByteArray userRecord(const Account& account) {
    QJsonObject record{{"userName", account.name}, {"disposition", "regular"}, {"autoLogin", account.autoLogin}};
    if (!account.fullName.isEmpty()) record.insert("realName", account.fullName);
    if (account.administrator) record.insert("memberOf", QJsonArray{account.adminGroup});
    if (account.locale) record.insert("preferredLanguage", *account.locale);
    QJsonObject privileged{{"hashedPassword", QJsonArray{QString::fromLatin1(account.hash)}}};
    if (!account.hint.isEmpty()) privileged.insert("passwordHint", account.hint);
    record.insert("privileged", privileged);
    return QJsonDocument(record).toJson(QJsonDocument::Indented);
}

struct ExportRequest {
    QString path;
    QString as;
    std::optional<size_t> action;
    std::optional<QString> output;
};

std::optional<ExitStatus> parseRequest(const Options& options, ExportRequest& request) {
    if (options.positional.size() != 1) return usageError(kCommand, host::text("expected one WORKFLOW"));
    request.path = options.positional.front();
    const std::optional<QString> as = options.value(u"as");
    if (!as) return usageError(kCommand, host::text("--as cloud-init or --as systemd-user is needed"));
    if (*as != u"cloud-init" && *as != u"systemd-user")
        return usageError(kCommand, host::text("unknown format '%1' (cloud-init or systemd-user)").arg(*as));
    request.as = *as;
    if (auto given = options.value(u"action")) {
        request.action = placeNumber(*given);
        if (!request.action)
            return usageError(kCommand, host::text("--action expects a number from 0, not '%1'").arg(*given));
    }
    const std::optional<QString>& output = request.output = options.value(u"output");
    if (output && output->isEmpty()) return usageError(kCommand, host::text("an empty file name"));
    if (output && *output != u"-" && QFileInfo::exists(*output) &&
        QFileInfo(*output).canonicalFilePath() == QFileInfo(request.path).canonicalFilePath())
        return fail(host::text("%1: is the workflow itself; export never writes the workflow").arg(*output));
    return std::nullopt;
}

// The add-user action to export: the one asked for, or else the first.
std::optional<ExitStatus> findAction(const WorkflowDocument& document, const ExportRequest& request, size_t& index) {
    const QString& path = request.path;
    std::optional<size_t> found = request.action;
    if (!found) {
        for (size_t i = 0; i < document.actionCount() && !found; ++i)
            if (document.bundleIdentifier(i) == kAddUserIdentifier) found = i;
        if (!found) return fail(host::text("%1: the workflow has no add-user action").arg(path));
    }
    index = *found;
    if (index >= document.actionCount())
        return fail(host::text("%1: there is no action %2 (the workflow has %3)").arg(path).arg(index).arg(document.actionCount()));
    if (document.bundleIdentifier(index) != kAddUserIdentifier)
        return fail(host::text("%1: action %2 is no add-user action").arg(path).arg(index));
    return std::nullopt;
}

// The account of the action's parameters, all but its hash.
std::optional<ExitStatus> accountOf(const WorkflowDocument& document, const QString& path, size_t index, Account& account) {
    const Dictionary parameters = document.parameters(index);
    account.name = parameters.value(u"shortName").toString();
    account.fullName = parameters.value(u"userName").toString();
    account.administrator = parameters.value(u"isAdministrator").boolValue();
    account.autoLogin = parameters.value(u"autoLoginUser").boolValue();
    account.hint = parameters.value(u"passwordHint").toString();
    account.locale = localeNameForLanguage(parameters.value(u"userLanguage").toString());
    account.adminGroup = QStringLiteral("sudo");
    for (size_t i = 0; i < document.actionCount(); ++i) {
        if (document.bundleIdentifier(i) != kCreateAccountsIdentifier) continue;
        const QString group = document.parameters(i).value(u"adminGroup").toString();
        if (!group.isEmpty()) account.adminGroup = group;
        break;
    }
    if (account.name.isEmpty() || account.name.startsWith(u"$("))
        return fail(host::text("%1: action %2 has no short name to export").arg(path).arg(index));
    // A value that the pipeline fills in later has none yet: exported, the account would get the
    // reference itself as its full name, hint or group.
    const std::pair<const char*, QString> filled[] = {{"userName", account.fullName},
                                                     {"passwordHint", account.hint},
                                                     {"userLanguage", parameters.value(u"userLanguage").toString()},
                                                     {"adminGroup", account.adminGroup}};
    for (const auto& [key, text] : filled)
        if (hasVariableReferenceForm(text))
            return fail(host::text("%1: \"%2\" is the variable reference %3, which export cannot fill in; "
                                       "store its value with 'halverd set'")
                            .arg(path, QString::fromLatin1(key), text));
    return std::nullopt;
}

// The hash of the action's password, decrypted with the key in force.
std::optional<ExitStatus> hashOf(const Dictionary& parameters, const QString& path, size_t index, QByteArray& hash) {
    const Value crypt = parameters.value(u"passwordCrypt");
    if (!crypt.data()) {
        const QString password = parameters.value(u"password").toString();
        return fail(password.startsWith(u"$(")
                        ? host::text("%1: action %2: the password is a variable reference; export needs the password "
                                         "stored with 'halverd set --password'").arg(path).arg(index)
                        : host::text("%1: action %2: no password is stored; give one with 'halverd set --password'")
                              .arg(path).arg(index));
    }
    std::optional<QString> clear = QIMCrypto::decryptData(*crypt.data());
    if (!clear)
        return fail(host::text("%1: action %2: the password does not decrypt with the key in force (see "
                                   "HALVERD_KEY_FILE); nothing was written").arg(path).arg(index),
                    ExitStatus::ActionFailed);
    if (clear->isEmpty())
        return fail(host::text("%1: action %2: the password is empty; an account is never exported without one "
                                   "(give it with 'halverd set --password')").arg(path).arg(index));
    QByteArray bytes = clear->toUtf8();
    std::fill(clear->begin(), clear->end(), QChar(0));
    Expected<QByteArray> made = accounts::hashPassword(bytes, QString(), 0);
    wipeBytes(bytes);
    if (!made)
        return fail(host::text("%1: action %2: no hash: %3").arg(path).arg(index).arg(made.faultText()),
                    ExitStatus::ActionFailed);
    hash = *made;
    return std::nullopt;
}

ExitStatus write(const ExportRequest& request, const QByteArray& out) {
    const std::optional<QString>& output = request.output;
    if (!output || *output == u"-") {
        if (!writeStandardOutput(out)) return failStandardOutput();
        return ExitStatus::Success;
    }
    // The hash is the owner's alone, also in a file that was there before (or that a link names):
    // the file written is 0600 whatever the mode of the one it replaces, which keeps its own mode
    // when the write fails.
    if (Expected<void> written = FileManager::writeFileAtomicallyWithMode(*output, out, 0600u); !written)
        return fail(host::text("%1: cannot be written: %2").arg(*output, written.faultText()));
    return ExitStatus::Success;
}

ExitStatus run(const Options& options) {
    ExportRequest request;
    if (auto refused = parseRequest(options, request)) return *refused;
    Expected<WorkflowDocument> document = WorkflowSession::readDocument(request.path);
    if (!document) return fail(document.fault());
    size_t index = 0;
    if (auto refused = findAction(*document, request, index)) return *refused;
    Account account;
    if (auto refused = accountOf(*document, request.path, index, account)) return *refused;
    if (auto refused = hashOf(document->parameters(index), request.path, index, account.hash)) return *refused;
    return write(request, request.as == u"cloud-init" ? cloudConfig(account) : userRecord(account));
}

}  // namespace

const Command& exportCommand() {
    static const Command command{"export", kExportHelp, {{"as", "action", "output"}, {}, {}}, run, true};
    return command;
}

}  // namespace halverd::host
