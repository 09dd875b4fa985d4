// `halverd set`: parameters of one action changed, and the workflow saved.
#include "cli/CommandWorkflow.h"
#include "cli/Commands.h"
#include "cli/PasswordInput.h"
#include "core/Bundle.h"
#include "core/QIMCrypto.h"
#include "core/HostText.h"

#include <QSet>

namespace halverd::host {

namespace {

const char kSetHelp[] =
    "usage: halverd set WORKFLOW [--action N] [KEY=VALUE]... [--bool KEY=yes|no]... [--unset KEY]... [--password]\n"
    "           [--password-reference NAME]\n"
    "\n"
    "Changes parameters of one action and saves the workflow (every action's parameters are\n"
    "brought up to date first, so a password is stored only encrypted).\n"
    "\n"
    "  --action N         the action to change, counted from 0 (default 0)\n"
    "  KEY=VALUE          store a string parameter\n"
    "  --bool KEY=yes|no  store a boolean parameter (also true|false, 1|0, in any letter case)\n"
    "  --unset KEY        remove a parameter\n"
    "  --password         read the password from standard input (a prompt without echo on a\n"
    "                     terminal; an empty one is refused, '--unset password' stores that).\n"
    "                     A password is never taken from the command line itself.\n"
    "  --password-reference NAME\n"
    "                     store the variable reference $(NAME) as the password: 'run --env' takes\n"
    "                     it from the environment variable NAME (a pipeline's secret)\n"
    "\n"
    "The password is encrypted with the key file HALVERD_KEY_FILE, by default\n"
    "$XDG_CONFIG_HOME/halverd/crypto.key (~/.config/halverd/crypto.key), made at the first\n"
    "encryption; a run decrypts it with the same file. Under sudo the default is root's file: give\n"
    "the one the password was encrypted with (sudo HALVERD_KEY_FILE=$HOME/.config/halverd/crypto.key\n"
    "halverd run ...).\n"
    "\n"
    "\"userName\" and \"shortName\" follow the form's rules; a newly set \"userName\" fills an empty\n"
    "\"shortName\" with its suggestion. \"userLanguage\" is stored as its canonical identifier\n"
    "(de-at -> de_AT), and only a language that has a name ('halverd languages'). A key that the\n"
    "action does not know is stored all the same, with a warning on standard error.\n"
    "WORKFLOW cannot be '-': set saves the workflow.\n";

const QString kCommand = QStringLiteral("set");

struct Change {
    QString key;
    Value value;  // none: remove
};

// What the command line asks for; everything given is checked before the document is touched.
struct SetRequest {
    QString path;
    size_t index = 0;
    std::vector<Change> changes;
    bool readPassword = false;
    std::optional<QString> passwordReference;  // the variable's name
};

// The answers --bool takes, in any letter case: the words of the usage, the words of a program's
// settings, and the digits a pipeline's variables often carry.
std::optional<bool> booleanNamed(const QString& text) {
    const QString answer = text.toLower();
    if (answer == u"yes" || answer == u"true" || answer == u"1") return true;
    if (answer == u"no" || answer == u"false" || answer == u"0") return false;
    return std::nullopt;
}

// The usage error of a key that only --password and the encryption write, or of one that no
// document should hold (a control character: XML cannot hold most of them, and none belongs in
// a name); or nothing.
CommandResult<void> refusePasswordKey(const QString& key) {
    for (const QChar c : key)
        if (c.category() == QChar::Other_Control)
            return usageRefusal(kCommand, host::text("the key \"%1\" holds a control character; a parameter's key is a "
                                                     "name without them")
                                              .arg(key));
    if (key == kPasswordKey)
        return usageRefusal(kCommand, host::text("a password is never taken from the command line; use --password "
                                                 "and give it on standard input"));
    if (key == kPasswordCryptKey)
        return usageRefusal(kCommand, host::text("\"passwordCrypt\" is made by the encryption; use --password to "
                                                 "change the password"));
    return {};
}

// KEY=VALUE and --bool KEY=yes|no as changes, or a usage error.
CommandResult<std::vector<Change>> parseAssignments(const Options& options) {
    std::vector<Change> changes;
    for (qsizetype i = 1; i < options.positional.size(); ++i) {
        const QString& assignment = options.positional[i];
        const qsizetype eq = assignment.indexOf(u'=');
        if (eq <= 0) return usageRefusal(kCommand, host::text("expected KEY=VALUE, not '%1'").arg(assignment));
        const QString key = assignment.left(eq);
        HALVERD_TRY(refusePasswordKey(key));
        changes.push_back({key, Value(assignment.mid(eq + 1))});
    }
    for (const QString& assignment : options.values(u"bool")) {
        const qsizetype eq = assignment.indexOf(u'=');
        if (eq <= 0)
            return usageRefusal(kCommand, host::text("--bool expects KEY=yes or KEY=no, not '%1'").arg(assignment));
        const QString key = assignment.left(eq);
        HALVERD_TRY(refusePasswordKey(key));
        const std::optional<bool> answer = booleanNamed(assignment.mid(eq + 1));
        if (!answer)
            return usageRefusal(kCommand, host::text("--bool %1 expects yes or no (or true, false, 1, 0), not '%2'")
                                              .arg(key, assignment.mid(eq + 1)));
        changes.push_back({key, Value(*answer)});
    }
    return changes;
}

CommandResult<SetRequest> parseRequest(const Options& options) {
    SetRequest request;
    if (options.positional.empty()) return usageRefusal(kCommand, host::text("expected a WORKFLOW"));
    request.path = options.positional.front();
    request.changes = HALVERD_TRY(parseAssignments(options));
    for (const QString& key : options.values(u"unset")) {
        if (key.isEmpty()) return usageRefusal(kCommand, host::text("--unset expects a KEY"));
        if (key != kPasswordKey) HALVERD_TRY(refusePasswordKey(key));
        if (key == kPasswordCryptKey)
            return usageRefusal(kCommand, host::text("\"passwordCrypt\" goes with the password; use --unset password "
                                                     "or --password"));
        request.changes.push_back({key, Value()});
    }
    request.readPassword = options.flag(u"password");
    if (auto name = options.value(u"password-reference")) {
        if (!variableReferenceName(QStringLiteral("$(%1)").arg(*name)))
            return usageRefusal(kCommand, host::text("--password-reference expects the name of an environment variable "
                                                     "(a letter or '_', then letters, digits and '_'), not '%1'")
                                              .arg(*name));
        if (request.readPassword)
            return usageRefusal(kCommand, host::text("--password and --password-reference both give the password; "
                                                     "give one of them"));
        for (const Change& change : request.changes)
            if (change.key == kPasswordKey)
                return usageRefusal(kCommand, host::text("--password-reference and --unset password both give the "
                                                         "password; give one of them"));
        request.passwordReference = *name;
    }
    if (request.changes.empty() && !request.readPassword && !request.passwordReference)
        return usageRefusal(kCommand, host::text("nothing to set: give KEY=VALUE, --bool, --unset, --password or "
                                                 "--password-reference"));
    if (auto given = options.value(u"action")) {
        const std::optional<size_t> index = placeNumber(*given);
        if (!index) return usageRefusal(kCommand, host::text("--action expects a number from 0, not '%1'").arg(*given));
        request.index = *index;
    }
    return request;
}

// The parameter keys an action knows, as its definition lists them ("parameterKeys", or else
// the keys of its first "parameters"); empty when the definition says nothing.
QStringList knownParameterKeys(const BundleAction& action) {
    QStringList keys;
    const std::shared_ptr<Bundle> bundle = action.bundle();
    if (!bundle) return keys;
    if (const Value* listed = bundle->definition().find(u"parameterKeys"); listed && listed->array()) {
        for (const Value& key : *listed->array())
            if (const std::optional<QString> name = key.string()) keys.append(*name);
        return keys;
    }
    if (const Value* first = bundle->definition().find(u"parameters"); first && first->dictionary())
        for (const auto& [key, value] : *first->dictionary()) keys.append(key);
    return keys;
}

// A parameter keeps its kind: a string stays a string, a boolean a boolean, as the form shows
// them. The stored value, or else the definition's first value, tells the kind. A key the action
// does not know is stored all the same (another version of the action may read it), but a
// misspelling should not pass unseen.
CommandResult<void> checkChanges(WorkflowSession& session, SetRequest& request) {
    BundleAction& action = session.action(request.index);
    const std::shared_ptr<Bundle> bundle = action.bundle();
    const Value* first = bundle ? bundle->definition().find(u"parameters") : nullptr;
    for (Change& change : request.changes) {
        if (change.value.isNone()) continue;
        // The form's rules, and the form in which the form stores a value (such as a language's
        // canonical identifier).
        if (change.value.isString()) {
            if (auto reason = action.acceptParameterValue(change.key, change.value))
                return usageRefusal(kCommand, QStringLiteral("%1: %2").arg(change.key, *reason));
        }
        Value existing = action.parameters().value(change.key);
        if (existing.isNone() && first && first->dictionary()) existing = first->dictionary()->value(change.key);
        if (existing.isBoolean() && change.value.isString())
            return usageRefusal(kCommand,
                                host::text("\"%1\" is a boolean parameter; use --bool %1=yes|no").arg(change.key));
        if (existing.isString() && change.value.isBoolean())
            return usageRefusal(kCommand, host::text("\"%1\" is a string parameter; use %1=VALUE").arg(change.key));
    }
    const QStringList known = knownParameterKeys(action);
    if (known.isEmpty()) return {};
    for (const Change& change : request.changes) {
        if (change.value.isNone() || known.contains(change.key)) continue;
        printLine(stderr, host::text("halverd: set: warning: action %1 (%2) has no parameter \"%3\"; it is "
                                     "stored all the same (its parameters: %4)")
                              .arg(request.index)
                              .arg(session.document().bundleIdentifier(request.index), change.key,
                                   known.join(QStringLiteral(", "))));
    }
    return {};
}

// Stores the changes and the password read in the action's parameters; a newly set full name
// fills an empty short name with its suggestion.
CommandResult<void> applyChanges(WorkflowSession& session, SetRequest& request, std::optional<QString>& password) {
    BundleAction& action = session.action(request.index);
    Dictionary& parameters = action.parameters();
    QStringList keys;
    // A reference stands for the password that the pipeline gives: it has no encryption of its own.
    if (request.passwordReference)
        request.changes.push_back(
            {QString::fromUtf16(kPasswordKey), Value(QStringLiteral("$(%1)").arg(*request.passwordReference))});
    // Removals (which come after every assignment) are made in one pass at the end: one at a
    // time, each would move the entries after it, and many would take quadratic time.
    QSet<QString> removed;
    for (Change& change : request.changes) {
        keys.append(change.key);
        if (change.value.isNone()) {
            removed.insert(change.key);
            // A removed password takes its encryption along, as emptying the form's field does.
            if (change.key == kPasswordKey) removed.insert(QString::fromUtf16(kPasswordCryptKey));
            continue;
        }
        parameters.set(change.key, std::move(change.value));
    }
    if (!removed.isEmpty()) {
        Dictionary kept;
        for (const auto& [key, value] : parameters)
            if (!removed.contains(key)) kept.set(key, value);
        parameters = std::move(kept);
    }
    if (password) {
        Expected<void> stored = WorkflowSession::storeGivenPassword(parameters, *password);
        wipeBytes(password->data(), size_t(password->size()) * sizeof(QChar));
        if (!stored)
            return refusal(host::text("%1: action %2: %3; nothing was written")
                               .arg(request.path)
                               .arg(request.index)
                               .arg(stored.faultText()));
    }
    // What leaving the form's fields would have done besides, such as the short-name suggestion.
    action.parametersSetOutsideForm(keys);
    return {};
}

CommandResult<void> setParameters(const Options& options) {
    SetRequest request = HALVERD_TRY(parseRequest(options));
    // Read before the workflow is locked: a prompt may wait for its typist.
    std::optional<QString> password;
    if (request.readPassword) {
        Expected<QString> typed = readPasswordFromStandardInput();
        if (!typed) return refusal(host::text("standard input: %1").arg(typed.faultText()));
        password = std::move(*typed);
    }
    WorkflowSession session;
    if (Expected<void> loaded = session.load(request.path, WorkflowSession::Access::ReadModifyWrite); !loaded)
        return refusal(loaded.faultText());
    const size_t count = session.actionCount();
    if (request.index >= count)
        return refusal(host::text("%1: there is no action %2 (the workflow has %3)")
                           .arg(request.path)
                           .arg(request.index)
                           .arg(count));
    HALVERD_TRY(checkChanges(session, request));
    HALVERD_TRY(applyChanges(session, request, password));
    return saveSession(session);
}

ExitStatus run(const Options& options) { return finish(setParameters(options)); }

}  // namespace

const Command& setCommand() {
    static const Command command{
        "set", kSetHelp, {{"action", "bool", "unset", "password-reference"}, {"password"}, {"bool", "unset"}}, run};
    return command;
}

}  // namespace halverd::host
