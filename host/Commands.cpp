// The halverd command line: run, new, set, update, show, actions; languages and edit live in
// their own files (host/Extensions.h).
//
// Exit status: 0 success; 1 an action's run failed (its localized text on standard error,
// nothing written); 2 bad usage, or a document or input that cannot be read or is invalid, or
// an output that cannot be written (one line naming the file and the fault, nothing written).
#include "host/Commands.h"

#include "host/Extensions.h"
#include "host/Options.h"
#include "host/PasswordInput.h"
#include "host/ProgressLine.h"
#include "support/host/Bundle.h"
#include "support/host/BundleAction.h"
#include "support/host/PluginLoader.h"
#include "support/host/Workflow.h"
#include "support/host/WorkflowDocument.h"
#include "support/host/VariableReference.h"
#include "support/platform/AutologinKey.h"
#include "support/platform/FileManager.h"
#include "support/platform/QIMCrypto.h"
#include "support/platform/NotificationCenter.h"
#include "support/platform/PropertyList.h"

#include "halverd/BuildPaths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace halverd::host {

namespace {

constexpr int kSuccess = 0;
constexpr int kRunFailed = 1;
constexpr int kBadUsage = 2;

const QString kAddUserIdentifier = QStringLiteral("com.zelmor.halverd.action.AddUser");
const QString kPasswordKey = QStringLiteral("password");
const QString kPasswordCryptKey = QStringLiteral("passwordCrypt");
// What a stored password shows once it is protected: eight bullets, whatever its length.
const QString kPasswordPlaceholder = QString(8, QChar(0x2022));

// --- Output --------------------------------------------------------------------------------

void printLine(FILE* stream, const QString& line) {
    QByteArray bytes = line.toUtf8();
    if (!bytes.endsWith('\n')) bytes += '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

int fail(const QString& line, int status = kBadUsage) {
    printLine(stderr, QStringLiteral("halverd: ") + line);
    return status;
}

int usageError(const QString& command, const QString& line) {
    return fail(QStringLiteral("%1: %2 (see 'halverd %1 --help')").arg(command, line));
}

bool writeStandardOutput(const QByteArray& bytes) {
    if (!bytes.isEmpty() && std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size()))
        return false;
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

std::optional<QByteArray> readAllOf(FILE* stream) {
    QFile in;
    if (!in.open(stream, QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
}

// --- Help ----------------------------------------------------------------------------------

const char kUsage[] =
    "usage: halverd COMMAND [ARGUMENTS]\n"
    "\n"
    "The workflow host for building system images, with its add-user action.\n"
    "\n"
    "Commands:\n"
    "  run WORKFLOW [--input FILE|-] [--output FILE|-] [--format xml|binary|json] [--env]\n"
    "                       run the workflow's actions over the input items\n"
    "  new WORKFLOW [--force]\n"
    "                       make a workflow holding one add-user action\n"
    "  set WORKFLOW [--action N] [KEY=VALUE]... [--bool KEY=yes|no]... [--unset KEY]... [--password]\n"
    "                       change an action's parameters\n"
    "  update WORKFLOW      bring every action's parameters up to date (encrypts a new password)\n"
    "  show WORKFLOW [--format xml|json]\n"
    "                       print the workflow document (a password only as its placeholder)\n"
    "  add WORKFLOW BUNDLE-ID [--at N]\n"
    "                       add an action (at the end, or before action N)\n"
    "  remove WORKFLOW N    remove action N\n"
    "  export WORKFLOW --as cloud-init|systemd-user [--action N] [--output FILE|-]\n"
    "                       write the add-user action's account for cloud-init or systemd\n"
    "  languages            list the languages of the add-user form\n"
    "  edit [WORKFLOW]      open the workflow in the editor window\n"
    "  actions              list the action plug-ins found\n"
    "\n"
    "  --help, -h           this help; 'halverd COMMAND --help' for one command\n"
    "  --version            the version\n"
    "\n"
    "Options are spelt out (--NAME VALUE or --NAME=VALUE; '--' ends them); -h is the only short\n"
    "one. WORKFLOW '-' reads the document from standard input (run, show, export).\n"
    "\n"
    "Exit status: 0 success; 1 an action's run failed; 2 bad usage, or an unreadable or invalid\n"
    "document or input.\n"
    "\n"
    "Settings (environment):\n"
    "  HALVERD_PLUGIN_PATH     where action plug-ins are found (colon-separated)\n"
    "  HALVERD_USER_PICTURES   the stock picture folder\n"
    "  HALVERD_LANGUAGE_LIST   the language list file\n"
    "  HALVERD_KEY_FILE        the key of the password encryption\n"
    "  HALVERD_AUTOLOGIN_KEY   the automatic-login key (22 hex digits)\n"
    "  HALVERD_TRACE           journal, stderr, file:PATH or off\n"
    "  HALVERD_SHADOW_TOOLS    the folder of useradd and chpasswd (default /usr/sbin)\n";

const char kRunHelp[] =
    "usage: halverd run WORKFLOW [--input FILE|-] [--output FILE|-] [--format xml|binary|json] [--env]\n"
    "\n"
    "Runs the workflow's actions in order, each on the output of the one before, and writes the\n"
    "resulting items. The workflow document itself is never written; WORKFLOW '-' reads it from\n"
    "standard input (then --input cannot be '-' too).\n"
    "\n"
    "  --input FILE|-     the items, a property list (XML or binary); '-' reads standard input.\n"
    "                     Without it the input is an array holding one empty dictionary.\n"
    "  --output FILE|-    where the items go (default: standard output). A file is replaced\n"
    "                     atomically, and only when every action succeeded; a new one is\n"
    "                     readable by its owner only. A device, named pipe or socket is\n"
    "                     written straight through.\n"
    "  --format FORMAT    xml (default), binary or json (data as base64 strings, dates as ISO 8601);\n"
    "                     binary items go to a terminal only with '--output -'\n"
    "  --env              replace every string parameter that is a whole $(NAME) with the\n"
    "                     environment variable NAME before the run (an unset NAME is an error)\n"
    "\n"
    "Activity-log lines go to standard error, and so does a progress line for more than 5000 items\n"
    "when it is a terminal. Exit status: 0 success; 1 an action failed (its message on standard\n"
    "error, nothing written); 2 bad usage or an unreadable or invalid file.\n";

const char kNewHelp[] =
    "usage: halverd new WORKFLOW [--force]\n"
    "\n"
    "Makes a workflow document holding one add-user action with its first parameter values.\n"
    "\n"
    "  --force            replace WORKFLOW when it exists (without it, an existing WORKFLOW is\n"
    "                     never replaced)\n";

const char kSetHelp[] =
    "usage: halverd set WORKFLOW [--action N] [KEY=VALUE]... [--bool KEY=yes|no]... [--unset KEY]... [--password]\n"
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
    "\n"
    "\"userName\" and \"shortName\" follow the form's rules; a newly set \"userName\" fills an empty\n"
    "\"shortName\" with its suggestion. \"userLanguage\" is stored as its canonical identifier\n"
    "(de-at -> de_AT), and only a language that has a name ('halverd languages'). A key that the\n"
    "action does not know is stored all the same, with a warning on standard error.\n"
    "WORKFLOW cannot be '-': set saves the workflow.\n";

const char kUpdateHelp[] =
    "usage: halverd update WORKFLOW\n"
    "\n"
    "Brings every action's parameters up to date, as the editor does before it saves (a newly\n"
    "stored password is encrypted), and saves the workflow.\n";

const char kShowHelp[] =
    "usage: halverd show WORKFLOW [--format xml|json]\n"
    "\n"
    "Prints the workflow document, XML by default. A stored password is shown only as its\n"
    "placeholder. WORKFLOW '-' reads the document from standard input.\n";

const char kActionsHelp[] =
    "usage: halverd actions\n"
    "\n"
    "Lists the action plug-ins found: bundle identifier, name and folder, separated by tabs.\n"
    "The folders searched are HALVERD_PLUGIN_PATH's or, without it, the plug-in folder of the\n"
    "installation the program runs from (../lib/halverd/plugins beside its bin folder; the build\n"
    "tree's when it runs from the build tree).\n";

// --- Workflows with their actions -----------------------------------------------------------

// Prints the activity log's lines on standard error while it lives. Lines are held back while
// `holding` is set, so that the line of a failure is not printed twice.
class ActivityLog {
public:
    ActivityLog()
        : observer_(QString::fromUtf16(kLogMessageNotification), [this](const Notification& n) {
              const QString line = n.userInfo.value(kLogMessageKey).toString();
              if (line.isEmpty()) return;
              if (holding_) held_.push_back(line);
              else printLine(stderr, line);
          }) {}

    void hold() { holding_ = true; }
    // Prints the held lines, leaving out those that say `except`.
    void release(const QString& except = {}) {
        holding_ = false;
        for (const QString& line : held_)
            if (except.isEmpty() || line.trimmed() != except.trimmed()) printLine(stderr, line);
        held_.clear();
    }

private:
    ScopedObserver observer_;
    bool holding_ = false;
    std::vector<QString> held_;
};

struct LoadedWorkflow {
    // Held from before the document is read until after it is saved (declared first, so that
    // it goes last).
    std::unique_ptr<FileManager::FileLock> lock;
    QString path;
    WorkflowDocument document;
    PluginLoader loader;
    Workflow workflow;

    ~LoadedWorkflow() { workflow.removeAllActions(); }
    BundleAction& action(size_t index) { return *workflow.actions()[index]; }
};

// Makes the document's actions anew from their stored parameters. On failure: false, and the
// line to print in `error`.
bool makeActions(LoadedWorkflow& loaded, QString* error) {
    loaded.workflow.removeAllActions();
    for (size_t i = 0; i < loaded.document.actionCount(); ++i) {
        QString why;
        std::shared_ptr<BundleAction> action =
            loaded.loader.createAction(loaded.document.bundleIdentifier(i), loaded.document.parameters(i), &why);
        if (!action) {
            *error = QStringLiteral("%1: action %2: %3").arg(loaded.path).arg(i).arg(why);
            return false;
        }
        loaded.workflow.addAction(std::move(action));
    }
    return true;
}

enum class Access { Read, ReadModifyWrite };

// "-" as WORKFLOW: the document is read from standard input (by the commands that only read it).
constexpr char16_t kStandardInput[] = u"-";

}  // namespace

std::optional<WorkflowDocument> readWorkflowDocument(const QString& path, QString* error) {
    if (path != kStandardInput) return WorkflowDocument::load(path, error);
    std::optional<QByteArray> bytes = readAllOf(stdin);
    if (!bytes) {
        *error = QStringLiteral("standard input: cannot be read");
        return std::nullopt;
    }
    QString why;
    std::optional<WorkflowDocument> document = WorkflowDocument::fromData(*bytes, &why);
    if (!document) *error = QStringLiteral("standard input: %1").arg(why);
    return document;
}

namespace {

// Loads the document and makes its actions from their stored parameters; for a read-modify-
// write, under the workflow's lock, so that concurrent writers take their turns and none loses
// another's change. On failure: nothing, and the line to print in `error`.
std::unique_ptr<LoadedWorkflow> loadWorkflow(const QString& path, QString* error, Access access = Access::Read) {
    QString why;
    std::unique_ptr<FileManager::FileLock> lock;
    if (access == Access::ReadModifyWrite && QFileInfo(path).isFile()) {
        lock = FileManager::FileLock::acquire(path, &why);
        if (!lock) {
            *error = QStringLiteral("%1: %2").arg(path, why);
            return nullptr;
        }
    }
    std::optional<WorkflowDocument> document = readWorkflowDocument(path, &why);
    if (!document) {
        *error = why;
        return nullptr;
    }
    auto loaded = std::make_unique<LoadedWorkflow>();
    loaded->lock = std::move(lock);
    loaded->path = path;
    loaded->document = std::move(*document);
    if (!makeActions(*loaded, error)) return nullptr;
    return loaded;
}


// The placeholder stands for an encrypted password. Without its "passwordCrypt" (a document
// edited by hand, parameters copied without it) the update would encrypt the eight bullets
// themselves as the account's password; the line to print instead, or nothing.
std::optional<QString> placeholderWithoutEncryption(LoadedWorkflow& loaded) {
    for (size_t i = 0; i < loaded.workflow.actions().size(); ++i) {
        const Dictionary& parameters = loaded.action(i).parameters();
        if (parameters.value(kPasswordKey) == Value(kPasswordPlaceholder) && !parameters.contains(kPasswordCryptKey))
            return QStringLiteral("%1: action %2: the password is only its placeholder and its encrypted form is "
                                  "missing; give it again with 'halverd set --password'")
                .arg(loaded.path)
                .arg(i);
    }
    return std::nullopt;
}

// Why the crypto service cannot encrypt now (the key file and the cause), for the line of a
// password that stayed in the clear.
QString whyEncryptionFails() {
    Error why;
    if (QIMCrypto::encryptString(QStringLiteral(""), std::nullopt, std::nullopt, &why)) return QStringLiteral("unknown");
    return why.localizedDescription();
}

// Sends every action updateParameters, copies the parameters into the document and saves it.
// A password that is still in the clear afterwards (it could not be encrypted) stops the save.
// `asNewFile`: the document is written only where no file is yet.
int updateAndSave(LoadedWorkflow& loaded, bool asNewFile = false) {
    if (auto fault = placeholderWithoutEncryption(loaded)) return fail(*fault);
    for (const auto& action : loaded.workflow.actions()) action->updateParameters();
    for (size_t i = 0; i < loaded.workflow.actions().size(); ++i) {
        const Dictionary& parameters = loaded.action(i).parameters();
        if (WorkflowDocument::holdsClearPassword(parameters)) {
            const bool encrypted = parameters.contains(kPasswordCryptKey);
            return fail(QStringLiteral("%1: action %2: %3; nothing was written")
                            .arg(loaded.path)
                            .arg(i)
                            .arg(encrypted ? QStringLiteral("the document holds a password in the clear beside an "
                                                            "encrypted one; give it again with 'halverd set --password'")
                                           : QStringLiteral("the password could not be encrypted: %1").arg(whyEncryptionFails())));
        }
        loaded.document.setParameters(i, parameters);
    }
    QString error;
    if (!loaded.document.save(loaded.path, &error, asNewFile)) return fail(error);
    return kSuccess;
}

// --- run -------------------------------------------------------------------------------------

std::optional<PropertyListFormat> formatNamed(const QString& name, bool binaryAllowed) {
    if (name == u"xml") return PropertyListFormat::Xml;
    if (name == u"json") return PropertyListFormat::Json;
    if (binaryAllowed && name == u"binary") return PropertyListFormat::Binary;
    return std::nullopt;
}

// Stores a password that was given as one (on standard input, or from the environment) in its
// protected form: encrypted whatever its shape, so that text that looks like a variable
// reference or like the placeholder is still the password. Any older encryption goes. On a
// failure: false, with the reason in `error`.
bool storeGivenPassword(Dictionary& parameters, const QString& password, QString* error) {
    Error why;
    std::optional<QByteArray> crypt = QIMCrypto::encryptString(password, std::nullopt, std::nullopt, &why);
    if (!crypt) {
        *error = QStringLiteral("the password could not be encrypted: %1").arg(why.localizedDescription());
        return false;
    }
    parameters.set(kPasswordCryptKey, std::move(*crypt));
    parameters.set(kPasswordKey, password.isEmpty() ? QStringLiteral("") : kPasswordPlaceholder);
    return true;
}

}  // namespace

bool substituteEnvironment(Dictionary& parameters, const QString& path, size_t index, QString* error) {
    std::vector<std::pair<QString, QString>> replacements;
    for (const auto& [key, value] : parameters) {
        const QString* text = value.string();
        if (!text) continue;
        const std::optional<QString> reference = variableReferenceName(*text);
        if (!reference) continue;
        const QString name = *reference;
        const QByteArray variable = name.toLatin1();
        const char* fromEnvironment = std::getenv(variable.constData());
        // An empty password is a secret that did not reach the pipeline far more often than
        // a choice; it is refused as an unset one is.
        if (fromEnvironment && key == kPasswordKey && !*fromEnvironment) {
            *error = QStringLiteral("%1: action %2: parameter \"%3\" refers to the environment variable %4, "
                                    "which is empty")
                         .arg(path)
                         .arg(index)
                         .arg(key, name);
            return false;
        }
        if (!fromEnvironment) {
            *error = QStringLiteral("%1: action %2: parameter \"%3\" refers to the environment variable %4, "
                                    "which is not set")
                         .arg(path)
                         .arg(index)
                         .arg(key, name);
            return false;
        }
        QString replacement = QString::fromLocal8Bit(fromEnvironment);
        // A name from the environment follows the form's rules, as one given to `set` does.
        if (auto reason = checkStringParameter(key, replacement)) {
            *error = QStringLiteral("%1: action %2: parameter \"%3\" from the environment variable %4: %5")
                         .arg(path)
                         .arg(index)
                         .arg(key, name, *reason);
            return false;
        }
        replacements.emplace_back(key, std::move(replacement));
    }
    for (auto& [key, text] : replacements) {
        // The secret from the environment is the password, encrypted in place of whatever
        // encryption the document still holds.
        if (key == kPasswordKey) {
            QString why;
            const bool stored = storeGivenPassword(parameters, text, &why);
            wipeBytes(text.data(), size_t(text.size()) * sizeof(QChar));
            if (!stored) {
                *error = QStringLiteral("%1: action %2: %3").arg(path).arg(index).arg(why);
                return false;
            }
            continue;
        }
        parameters.set(key, storedStringParameter(key, text));
    }
    return true;
}

namespace {

// Replaces whole $(NAME) string parameters of every action with the environment's values. On an
// unset variable: false, with the line to print.
bool substituteEnvironment(LoadedWorkflow& loaded, QString* error) {
    for (size_t i = 0; i < loaded.workflow.actions().size(); ++i)
        if (!host::substituteEnvironment(loaded.action(i).parameters(), loaded.path, i, error)) return false;
    return true;
}

// The automatic-login key the run's records are made with. A malformed one would give every
// record a blob that the image cannot read, so the run refuses it rather than fall back.
std::optional<QString> autologinKeySettingFault() {
    QString fault;
    if (autologinKeyFromSetting(&fault)) return std::nullopt;
    return fault + QStringLiteral("; nothing was run");
}

// Why the action's password could not serve the run: its stored encryption does not decrypt
// with the key in force, or a password in the clear could not be encrypted. Nothing when
// neither is so. The second line of a run that failed on the password.
std::optional<QString> whyPasswordFailed(LoadedWorkflow& loaded, size_t index) {
    const Dictionary& parameters = loaded.action(index).parameters();
    const Value crypt = parameters.value(kPasswordCryptKey);
    QString reason;
    if (crypt.isNone()) {
        if (!WorkflowDocument::holdsClearPassword(parameters)) return std::nullopt;
        reason = QStringLiteral("the password could not be encrypted: %1").arg(whyEncryptionFails());
    } else {
        Error why;
        const QByteArray* data = crypt.data();
        std::optional<QString> clear = data ? QIMCrypto::decryptData(*data, std::nullopt, std::nullopt, &why) : std::nullopt;
        if (clear) {
            if (!clear->isEmpty()) wipeBytes(clear->data(), size_t(clear->size()) * sizeof(QChar));
            return std::nullopt;
        }
        const QString keyFile = QIMCrypto::keyFilePath();
        const QString cause = data ? why.localizedDescription() : QStringLiteral("it is not data");
        // A fault of the key file names the file itself; one of the data says which key it met.
        reason = cause.contains(keyFile)
                     ? QStringLiteral("the stored password does not decrypt: %1").arg(cause)
                     : QStringLiteral("the stored password does not decrypt with the key file %1: %2; use the key file "
                                      "it was made with, or give it again with 'halverd set --password'")
                           .arg(keyFile, cause);
    }
    return QStringLiteral("%1: action %2: %3").arg(loaded.path).arg(index).arg(reason);
}

bool failed(const Error& error) { return !error.domain.isEmpty() || error.code != 0 || !error.userInfo.empty(); }

int runCommand(const Options& options) {
    const QString command = QStringLiteral("run");
    if (options.positional.size() != 1) return usageError(command, QStringLiteral("expected one WORKFLOW"));
    const QString workflowPath = options.positional.front();
    PropertyListFormat format = PropertyListFormat::Xml;
    if (auto name = options.value(u"format")) {
        auto named = formatNamed(*name, true);
        if (!named) return usageError(command, QStringLiteral("unknown format '%1' (xml, binary or json)").arg(*name));
        format = *named;
    }
    const std::optional<QString> inputPath = options.value(u"input");
    const std::optional<QString> outputPath = options.value(u"output");
    if ((inputPath && inputPath->isEmpty()) || (outputPath && outputPath->isEmpty()))
        return usageError(command, QStringLiteral("an empty file name"));
    if (workflowPath == kStandardInput && inputPath == kStandardInput)
        return usageError(command, QStringLiteral("the workflow and the input cannot both be standard input"));
    // Binary items would garble a terminal; '--output -' says that they are meant for it.
    if (format == PropertyListFormat::Binary && !outputPath && isatty(STDOUT_FILENO))
        return usageError(command, QStringLiteral("binary output is not written to a terminal; give --output FILE, "
                                                  "or --output - to write it there all the same"));

    // The run never writes the workflow, not even when asked to put its items in its place.
    if (outputPath && *outputPath != u"-" && workflowPath != kStandardInput && QFileInfo::exists(*outputPath) &&
        QFileInfo(*outputPath).canonicalFilePath() == QFileInfo(workflowPath).canonicalFilePath())
        return fail(QStringLiteral("%1: is the workflow itself; the run never writes the workflow").arg(*outputPath));

    if (auto fault = autologinKeySettingFault()) return fail(*fault);

    QString error;
    std::unique_ptr<LoadedWorkflow> loaded = loadWorkflow(workflowPath, &error);
    if (!loaded) return fail(error);
    if (options.flag(u"env") && !substituteEnvironment(*loaded, &error)) return fail(error);
    if (auto fault = placeholderWithoutEncryption(*loaded)) return fail(*fault);

    Value items(Array{Value(Dictionary{})});
    if (inputPath) {
        const bool standardInput = *inputPath == u"-";
        const QString name = standardInput ? QStringLiteral("standard input") : *inputPath;
        std::optional<QByteArray> bytes;
        if (standardInput) {
            bytes = readAllOf(stdin);
        } else if (QFileInfo(*inputPath).isDir()) {
            return fail(QStringLiteral("%1: is a folder, not a property list").arg(name));
        } else if (!QFileInfo::exists(*inputPath)) {
            return fail(QStringLiteral("%1: no such file").arg(name));
        } else {
            bytes = FileManager::contentsAtPath(*inputPath);
        }
        if (!bytes) return fail(QStringLiteral("%1: cannot be read").arg(name));
        QString why;
        std::optional<Value> parsed = propertyListFromData(std::move(*bytes), &why);
        if (!parsed) return fail(QStringLiteral("%1: unreadable input: %2").arg(name, why));
        items = std::move(*parsed);
    }

    ActivityLog log;
    ProgressLine progress(items.array() ? items.array()->size() : 0);
    for (const auto& action : loaded->workflow.actions()) action->updateParameters();
    for (size_t i = 0; i < loaded->workflow.actions().size(); ++i) {
        BundleAction& action = loaded->action(i);
        Error runError;
        log.hold();
        progress.phase(QStringLiteral("running %1").arg(loaded->document.bundleIdentifier(i)), false);
        Value result = action.runWithInput(std::move(items), &runError);
        progress.finish();
        if (failed(runError)) {
            QString text = runError.localizedDescription().trimmed();
            log.release(text);
            if (text.isEmpty()) text = QStringLiteral("failed (code %1)").arg(runError.code);
            const int status = fail(QStringLiteral("%1: action %2 (%3): %4")
                                        .arg(workflowPath)
                                        .arg(i)
                                        .arg(loaded->document.bundleIdentifier(i), text),
                                    kRunFailed);
            if (auto why = whyPasswordFailed(*loaded, i)) fail(*why);
            return status;
        }
        log.release();
        if (result.isNone())
            return fail(QStringLiteral("%1: action %2 (%3) gave no result")
                            .arg(workflowPath)
                            .arg(i)
                            .arg(loaded->document.bundleIdentifier(i)),
                        kRunFailed);
        items = std::move(result);
    }

    auto xmlCannotHold = [&](const QString& why) {
        return fail(QStringLiteral("%1: the items cannot be written as XML: %2; nothing was written "
                                   "(--format binary or json can hold them)")
                        .arg(workflowPath, why));
    };
    // The items go out as they are written, never as one whole text.
    bool contentFault = false;
    const PropertyListProgress written = [&](size_t done) { progress.update(done); };
    auto produce = [&](QIODevice& device, QString* reason) {
        progress.phase(QStringLiteral("writing"), true);
        PropertyListWriteError fault;
        const bool ok = writePropertyList(items, format, device, &fault, progress.shown() ? written : PropertyListProgress());
        progress.finish();
        if (!ok) {
            contentFault = fault.content;
            *reason = fault.reason;
        }
        return ok;
    };
    const bool standardOutput = !outputPath || *outputPath == u"-";
    // What went to standard output, a device or a pipe cannot be taken back: there the characters
    // are checked first. A file is written atomically, and the writer's own check suffices.
    if (format == PropertyListFormat::Xml && (standardOutput || FileManager::writesStraightThrough(*outputPath))) {
        if (auto why = whyXmlCannotHold(items)) return xmlCannotHold(*why);
    }
    if (standardOutput) {
        std::fflush(stdout);
        QFile out;
        QString reason;
        if (!out.open(STDOUT_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle) ||
            !produce(out, &reason))
            return fail(QStringLiteral("standard output: cannot be written"));
        return kSuccess;
    }
    // The records carry the automatic-login blob, which the key turns back into the password:
    // a new output file is the user's alone. One that exists keeps its mode.
    if (!FileManager::writeFileAtomically(*outputPath, produce, &error, 0600)) {
        if (contentFault) return xmlCannotHold(error);
        return fail(QStringLiteral("%1: cannot be written: %2").arg(*outputPath, error));
    }
    return kSuccess;
}

// --- new, set, update, show, actions -----------------------------------------------------------

// The answers --bool takes, in any letter case: the words of the usage, the words of a program's
// settings, and the digits a pipeline's variables often carry.
std::optional<bool> booleanNamed(const QString& text) {
    const QString answer = text.toLower();
    if (answer == u"yes" || answer == u"true" || answer == u"1") return true;
    if (answer == u"no" || answer == u"false" || answer == u"0") return false;
    return std::nullopt;
}

// The parameter keys an action knows, as its definition lists them ("parameterKeys", or else
// the keys of its first "parameters"); empty when the definition says nothing.
QStringList knownParameterKeys(const BundleAction& action) {
    QStringList keys;
    const std::shared_ptr<Bundle> bundle = action.bundle();
    if (!bundle) return keys;
    if (const Value* listed = bundle->definition().find(u"parameterKeys"); listed && listed->array()) {
        for (const Value& key : *listed->array())
            if (const QString* name = key.string()) keys.append(*name);
        return keys;
    }
    if (const Value* first = bundle->definition().find(u"parameters"); first && first->dictionary())
        for (const auto& [key, value] : *first->dictionary()) keys.append(key);
    return keys;
}

int newCommand(const Options& options) {
    const QString command = QStringLiteral("new");
    if (options.positional.size() != 1) return usageError(command, QStringLiteral("expected one WORKFLOW"));
    const QString path = options.positional.front();
    QFileInfo info(path);
    if (info.isDir()) return fail(QStringLiteral("%1: is a folder").arg(path));
    if (info.exists() && !options.flag(u"force"))
        return fail(QStringLiteral("%1: already exists (use --force to replace it)").arg(path));

    LoadedWorkflow loaded;
    loaded.path = path;
    QString why;
    std::shared_ptr<BundleAction> action = loaded.loader.createAction(kAddUserIdentifier, std::nullopt, &why);
    if (!action) return fail(QStringLiteral("%1: %2").arg(path, why));
    loaded.workflow.addAction(action);
    loaded.document.appendAction(kAddUserIdentifier, action->parameters());
    // Replacing takes the workflow's lock, so that it does not cut into another writer's turn;
    // without --force a workflow made meanwhile by someone else is never replaced.
    const bool replace = options.flag(u"force");
    if (replace && info.isFile()) {
        loaded.lock = FileManager::FileLock::acquire(path, &why);
        if (!loaded.lock) return fail(QStringLiteral("%1: %2").arg(path, why));
    }
    ActivityLog log;
    return updateAndSave(loaded, !replace);
}

int setCommand(const Options& options) {
    const QString command = QStringLiteral("set");
    if (options.positional.empty()) return usageError(command, QStringLiteral("expected a WORKFLOW"));
    const QString path = options.positional.front();

    // Everything given is checked before the document is touched.
    struct Change {
        QString key;
        Value value;  // none: remove
    };
    std::vector<Change> changes;
    auto refusePasswordKey = [&](const QString& key) -> std::optional<int> {
        if (key == kPasswordKey)
            return usageError(command, QStringLiteral("a password is never taken from the command line; use --password "
                                                      "and give it on standard input"));
        if (key == kPasswordCryptKey)
            return usageError(command, QStringLiteral("\"passwordCrypt\" is made by the encryption; use --password to "
                                                      "change the password"));
        return std::nullopt;
    };
    for (qsizetype i = 1; i < options.positional.size(); ++i) {
        const QString& assignment = options.positional[i];
        const qsizetype eq = assignment.indexOf(u'=');
        if (eq <= 0) return usageError(command, QStringLiteral("expected KEY=VALUE, not '%1'").arg(assignment));
        const QString key = assignment.left(eq);
        if (auto refused = refusePasswordKey(key)) return *refused;
        const QString value = assignment.mid(eq + 1);
        if (auto reason = checkStringParameter(key, value))
            return usageError(command, QStringLiteral("%1: %2").arg(key, *reason));
        changes.push_back({key, storedStringParameter(key, value)});
    }
    for (const QString& assignment : options.values(u"bool")) {
        const qsizetype eq = assignment.indexOf(u'=');
        if (eq <= 0) return usageError(command, QStringLiteral("--bool expects KEY=yes or KEY=no, not '%1'").arg(assignment));
        const QString key = assignment.left(eq);
        if (auto refused = refusePasswordKey(key)) return *refused;
        const std::optional<bool> answer = booleanNamed(assignment.mid(eq + 1));
        if (!answer)
            return usageError(command, QStringLiteral("--bool %1 expects yes or no (or true, false, 1, 0), not '%2'")
                                           .arg(key, assignment.mid(eq + 1)));
        changes.push_back({key, Value(*answer)});
    }
    for (const QString& key : options.values(u"unset")) {
        if (key.isEmpty()) return usageError(command, QStringLiteral("--unset expects a KEY"));
        if (key == kPasswordCryptKey)
            return usageError(command, QStringLiteral("\"passwordCrypt\" goes with the password; use --unset password "
                                                      "or --password"));
        changes.push_back({key, Value()});
    }
    const bool readPassword = options.flag(u"password");
    if (changes.empty() && !readPassword)
        return usageError(command, QStringLiteral("nothing to set: give KEY=VALUE, --bool, --unset or --password"));

    size_t index = 0;
    if (auto given = options.value(u"action")) {
        bool ok = false;
        const qlonglong n = given->toLongLong(&ok);
        if (!ok || n < 0) return usageError(command, QStringLiteral("--action expects a number from 0, not '%1'").arg(*given));
        index = size_t(n);
    }

    // Read before the workflow is locked: a prompt may wait for its typist.
    std::optional<QString> password;
    if (readPassword) {
        QString why;
        password = readPasswordFromStandardInput(&why);
        if (!password) return fail(QStringLiteral("standard input: %1").arg(why));
    }

    QString error;
    std::unique_ptr<LoadedWorkflow> loaded = loadWorkflow(path, &error, Access::ReadModifyWrite);
    if (!loaded) return fail(error);
    if (index >= loaded->workflow.actions().size())
        return fail(QStringLiteral("%1: there is no action %2 (the workflow has %3)")
                        .arg(path)
                        .arg(index)
                        .arg(loaded->workflow.actions().size()));

    // A parameter keeps its kind: a string stays a string, a boolean a boolean, as the form
    // shows them. The stored value, or else the definition's first value, tells the kind.
    {
        const Dictionary& stored = loaded->action(index).parameters();
        const std::shared_ptr<Bundle> bundle = loaded->action(index).bundle();
        const Value* first = bundle ? bundle->definition().find(u"parameters") : nullptr;
        for (const Change& change : changes) {
            if (change.value.isNone()) continue;
            Value existing = stored.value(change.key);
            if (existing.isNone() && first && first->dictionary()) existing = first->dictionary()->value(change.key);
            if (existing.isBoolean() && change.value.isString())
                return usageError(command, QStringLiteral("\"%1\" is a boolean parameter; use --bool %1=yes|no").arg(change.key));
            if (existing.isString() && change.value.isBoolean())
                return usageError(command, QStringLiteral("\"%1\" is a string parameter; use %1=VALUE").arg(change.key));
        }
    }

    // A key the action does not know is stored all the same (another version of the action may
    // read it), but a misspelling should not pass unseen.
    if (const QStringList known = knownParameterKeys(loaded->action(index)); !known.isEmpty()) {
        for (const Change& change : changes) {
            if (change.value.isNone() || known.contains(change.key)) continue;
            printLine(stderr, QStringLiteral("halverd: set: warning: action %1 (%2) has no parameter \"%3\"; it is "
                                             "stored all the same (its parameters: %4)")
                                  .arg(index)
                                  .arg(loaded->document.bundleIdentifier(index), change.key,
                                       known.join(QStringLiteral(", "))));
        }
    }

    ActivityLog log;
    Dictionary& parameters = loaded->action(index).parameters();
    bool userNameSet = false, shortNameGiven = false;
    for (Change& change : changes) {
        // A changed password drops its old encryption, as an edit of the form's field does, so
        // that the next update encrypts the new one.
        if (change.key == kPasswordKey) parameters.remove(kPasswordCryptKey);
        if (change.key == u"userName" && change.value.isString()) userNameSet = true;
        if (change.key == u"shortName") shortNameGiven = true;
        parameters.set(change.key, std::move(change.value));
    }
    if (password) {
        QString why;
        const bool stored = storeGivenPassword(parameters, *password, &why);
        wipeBytes(password->data(), size_t(password->size()) * sizeof(QChar));
        if (!stored) return fail(QStringLiteral("%1: action %2: %3; nothing was written").arg(path).arg(index).arg(why));
    }
    // A full name that the pipeline fills in later ("$(NAME)") has no suggestion yet.
    const QString userName = parameters.value(u"userName").toString();
    if (userNameSet && !shortNameGiven && parameters.value(u"shortName").toString().isEmpty() &&
        !hasVariableReferenceForm(userName)) {
        if (auto suggestion = suggestShortName(userName))
            parameters.set(QStringLiteral("shortName"), *suggestion);
    }
    return updateAndSave(*loaded);
}

int updateCommand(const Options& options) {
    if (options.positional.size() != 1) return usageError(QStringLiteral("update"), QStringLiteral("expected one WORKFLOW"));
    QString error;
    std::unique_ptr<LoadedWorkflow> loaded = loadWorkflow(options.positional.front(), &error, Access::ReadModifyWrite);
    if (!loaded) return fail(error);
    ActivityLog log;
    return updateAndSave(*loaded);
}

int showCommand(const Options& options) {
    const QString command = QStringLiteral("show");
    if (options.positional.size() != 1) return usageError(command, QStringLiteral("expected one WORKFLOW"));
    PropertyListFormat format = PropertyListFormat::Xml;
    if (auto name = options.value(u"format")) {
        auto named = formatNamed(*name, false);
        if (!named) return usageError(command, QStringLiteral("unknown format '%1' (xml or json)").arg(*name));
        format = *named;
    }
    QString error;
    std::optional<WorkflowDocument> document = readWorkflowDocument(options.positional.front(), &error);
    if (!document) return fail(error);
    // A password in the clear, as a hand-edited document may hold one, is never shown.
    for (size_t i = 0; i < document->actionCount(); ++i) {
        Dictionary parameters = document->parameters(i);
        if (!WorkflowDocument::holdsClearPassword(parameters)) continue;
        parameters.set(kPasswordKey, kPasswordPlaceholder);
        document->setParameters(i, std::move(parameters));
    }
    const QByteArray bytes = format == PropertyListFormat::Xml ? document->toData()
                                                               : dataFromPropertyList(Value(document->root()), format);
    if (!writeStandardOutput(bytes)) return fail(QStringLiteral("standard output: cannot be written"));
    return kSuccess;
}

int actionsCommand(const Options& options) {
    if (!options.positional.empty()) return usageError(QStringLiteral("actions"), QStringLiteral("takes no arguments"));
    PluginLoader loader;
    QByteArray out;
    for (const auto& bundle : loader.bundles()) {
        const QString name = bundle->definition().value(u"name").toString();
        out += (bundle->bundleIdentifier() + u'\t' + name + u'\t' + bundle->bundlePath() + u'\n').toUtf8();
    }
    if (!writeStandardOutput(out)) return fail(QStringLiteral("standard output: cannot be written"));
    return kSuccess;
}

}  // namespace

// --- For the commands of the other files (host/Extensions.h) -----------------------------------

int failWithLine(const QString& line, int status) { return fail(line, status); }
int failWithUsage(const QString& command, const QString& line) { return usageError(command, line); }
bool writeToStandardOutput(const QByteArray& bytes) { return writeStandardOutput(bytes); }

int changeWorkflow(const QString& path, const WorkflowEdit& edit) {
    QString error;
    std::unique_ptr<LoadedWorkflow> loaded = loadWorkflow(path, &error, Access::ReadModifyWrite);
    if (!loaded) return fail(error);
    if (std::optional<QString> refused = edit(loaded->document, loaded->loader)) return fail(*refused);
    if (!makeActions(*loaded, &error)) return fail(error);
    ActivityLog log;
    return updateAndSave(*loaded);
}

namespace {

struct CommandEntry {
    const char* name;
    const char* help;
    OptionRules rules;
    int (*run)(const Options&);
    bool readsOnly = false;  // the command never saves its WORKFLOW: "-" may stand for standard input
};

const std::vector<CommandEntry>& commands() {
    static const std::vector<CommandEntry> table = {
        {"run", kRunHelp, {{"input", "output", "format"}, {"env"}, {}}, runCommand, true},
        {"new", kNewHelp, {{}, {"force"}, {}}, newCommand},
        {"set", kSetHelp, {{"action", "bool", "unset"}, {"password"}, {"bool", "unset"}}, setCommand},
        {"update", kUpdateHelp, {{}, {}, {}}, updateCommand},
        {"show", kShowHelp, {{"format"}, {}, {}}, showCommand, true},
        {"actions", kActionsHelp, {{}, {}, {}}, actionsCommand},
        {"add", kAddHelp, {{"at"}, {}, {}}, addCommand},
        {"remove", kRemoveHelp, {{}, {}, {}}, removeCommand},
        {"export", kExportHelp, {{"as", "action", "output"}, {}, {}}, exportCommand, true},
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit shows as a failed write (EFBIG), reported like a full disk, instead of
    // a signal that ends the program part-way.
    std::signal(SIGXFSZ, SIG_IGN);
    QStringList args;
    for (int i = 1; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
    if (args.isEmpty()) {
        std::fputs(kUsage, stderr);
        return kBadUsage;
    }
    const QString name = args.takeFirst();
    if (name == u"--help" || name == u"-h") {
        std::fputs(kUsage, stdout);
        return kSuccess;
    }
    if (name == u"--version") {
        std::printf("halverd %s\n", paths::kVersion);
        return kSuccess;
    }
    // These two make the application object they need themselves.
    if (name == u"languages") return languagesCommand(args);
    if (name == u"edit") return editCommand(args);

    for (const CommandEntry& entry : commands()) {
        if (name != QLatin1String(entry.name)) continue;
        QString error;
        std::optional<Options> options = parseOptions(args, entry.rules, &error);
        if (options && options->help) {
            std::fputs(entry.help, stdout);
            return kSuccess;
        }
        if (!options) return usageError(name, error);
        if (name != u"actions" && !options->positional.isEmpty() && options->positional.front().isEmpty())
            return usageError(name, QStringLiteral("WORKFLOW is an empty file name"));
        // Standard input can be read, not saved to: only run and show (and export) take "-".
        if (!entry.readsOnly && !options->positional.isEmpty() && options->positional.front() == kStandardInput)
            return usageError(name, QStringLiteral("WORKFLOW '-' (standard input) cannot be saved to; give the "
                                                   "workflow's file (./- for a file named '-')"));
        // No GUI: the commands run on machines without a display.
        QCoreApplication app(argc, argv);
        try {
            return entry.run(*options);
        } catch (const std::exception& e) {
            // Nothing has been written at this point: every write is the last step of a command.
            return fail(QStringLiteral("%1: unexpected failure: %2").arg(name, QString::fromLocal8Bit(e.what())));
        }
    }
    return fail(QStringLiteral("unknown command '%1' (see 'halverd --help')").arg(name));
}

}  // namespace halverd::host
