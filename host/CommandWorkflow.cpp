/*
 * Carries a workflow from its document to live actions and back to disk. loadWorkflow reads the
 * document and has makeActions build one action per entry, so that an index means the same action
 * in both. changeWorkflow edits the document and rebuilds the actions before updateAndSave, which
 * copies the actions' parameters back over the document's. The password travels as two keys that
 * must agree: storeGivenPassword writes both, and updateAndSave refuses a placeholder without its
 * encryption or a password in the clear.
 */
#include "host/CommandWorkflow.h"

#include "host/Commands.h"
#include "support/host/VariableReference.h"
#include "support/platform/QIMCrypto.h"

#include <QFileInfo>

#include <cstdlib>

namespace halverd::host {

namespace {
// What a stored password shows once it is protected: eight bullets, whatever its length.
const QString kPasswordPlaceholder = QString(8, QChar(0x2022));
}  // namespace

ActivityLog::ActivityLog()
    : observer_(QString::fromUtf16(kLogMessageNotification), [this](const Notification& n) {
          const QString line = n.userInfo.value(kLogMessageKey).toString();
          if (line.isEmpty()) return;
          if (holding_) held_.push_back(line);
          else printLine(stderr, line);
      }) {}

void ActivityLog::release(const QString& except) {
    holding_ = false;
    // Both sides are trimmed, so a line that differs from `except` only by a final newline is
    // still left out, as is every repeat of it.
    for (const QString& line : held_)
        if (except.isEmpty() || line.trimmed() != except.trimmed()) printLine(stderr, line);
    held_.clear();
}

bool makeActions(LoadedWorkflow& loaded, QString* error) {
    // Starting from an empty list lets changeWorkflow call this a second time, on the edited
    // document.
    loaded.workflow.removeAllActions();
    for (size_t i = 0; i < loaded.document.actionCount(); ++i) {
        QString why;
        std::shared_ptr<BundleAction> action =
            loaded.loader.createAction(loaded.document.bundleIdentifier(i), loaded.document.parameters(i), &why);
        // On a failure the actions made so far stay in the workflow, fewer than the document's
        // entries, so the callers give the whole workflow up.
        if (!action) {
            *error = QStringLiteral("%1: action %2: %3").arg(loaded.path).arg(i).arg(why);
            return false;
        }
        loaded.workflow.addAction(std::move(action));
    }
    return true;
}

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

std::unique_ptr<LoadedWorkflow> loadWorkflow(const QString& path, QString* error, Access access) {
    QString why;
    std::unique_ptr<FileManager::FileLock> lock;
    // Locked after the read, another writer could save in between and this save would undo that
    // change. A path that is not a regular file goes on without a lock.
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
    // From here the lock lives as long as `loaded`, so a failure of makeActions releases it too.
    loaded->lock = std::move(lock);
    loaded->path = path;
    loaded->document = std::move(*document);
    if (!makeActions(*loaded, error)) return nullptr;
    return loaded;
}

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

QString whyEncryptionFails() {
    Error why;
    // A trial encryption whose result is dropped, run only to get the cause. "unknown" is the
    // answer when the trial succeeds although a password stayed in the clear.
    if (QIMCrypto::encryptString(QStringLiteral(""), std::nullopt, std::nullopt, &why)) return QStringLiteral("unknown");
    return why.localizedDescription();
}

ExitStatus updateAndSave(LoadedWorkflow& loaded, bool asNewFile) {
    // This has to come before updateParameters: an update that encrypted the bullets would add the
    // very key whose absence gives the case away.
    if (auto fault = placeholderWithoutEncryption(loaded)) return fail(*fault);
    for (const auto& action : loaded.workflow.actions()) action->updateParameters();
    for (size_t i = 0; i < loaded.workflow.actions().size(); ++i) {
        const Dictionary& parameters = loaded.action(i).parameters();
        // The loop changes the document only in memory. A fault at action 2, after 0 and 1 were
        // copied, still leaves the file as it was, because the save comes after the last check.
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
    return ExitStatus::Success;
}

// Leaves the encrypted key alone. Without one, the result is just what
// placeholderWithoutEncryption refuses, so such parameters can be shown but not saved.
void showPasswordAsPlaceholder(Dictionary& parameters) { parameters.set(kPasswordKey, kPasswordPlaceholder); }

bool storeGivenPassword(Dictionary& parameters, const QString& password, QString* error) {
    Error why;
    // Encrypting comes before either key is set, so a failure leaves the parameters as they were.
    std::optional<QByteArray> crypt = QIMCrypto::encryptString(password, std::nullopt, std::nullopt, &why);
    if (!crypt) {
        *error = QStringLiteral("the password could not be encrypted: %1").arg(why.localizedDescription());
        return false;
    }
    parameters.set(kPasswordCryptKey, std::move(*crypt));
    // An empty password shows as an empty string instead of bullets, though its encryption is
    // stored as well.
    parameters.set(kPasswordKey, password.isEmpty() ? QStringLiteral("") : kPasswordPlaceholder);
    return true;
}

bool substituteEnvironment(BundleAction& action, Dictionary& parameters, const QString& path, size_t index,
                           QString* error) {
    // Collected first and stored after the loop, because setting a key would change the dictionary
    // being walked. It also means that a bad variable found late leaves every parameter untouched;
    // only a failed encryption further down can come after some were stored.
    std::vector<std::pair<QString, Value>> replacements;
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
        Value replacement(QString::fromLocal8Bit(fromEnvironment));
        // A value from the environment follows the form's rules, as one given to `set` does.
        if (auto reason = action.acceptParameterValue(key, replacement)) {
            *error = QStringLiteral("%1: action %2: parameter \"%3\" from the environment variable %4: %5")
                         .arg(path)
                         .arg(index)
                         .arg(key, name, *reason);
            return false;
        }
        replacements.emplace_back(key, std::move(replacement));
    }
    for (auto& [key, value] : replacements) {
        // The secret from the environment is the password, encrypted in place of whatever
        // encryption the document still holds.
        if (key == kPasswordKey) {
            QString text = value.toString();
            // QString copies share their characters, and data() on a shared one detaches to a
            // fresh copy. Emptying `value` first drops its hold, so that the wipe below does not
            // clear a copy while the original stays in memory.
            value = Value();
            QString why;
            const bool stored = storeGivenPassword(parameters, text, &why);
            // Done before `stored` is looked at, so the text is wiped on a failure too. The size
            // is in bytes: 8 characters of 2 bytes each make 16.
            wipeBytes(text.data(), size_t(text.size()) * sizeof(QChar));
            if (!stored) {
                *error = QStringLiteral("%1: action %2: %3").arg(path).arg(index).arg(why);
                return false;
            }
            continue;
        }
        parameters.set(key, std::move(value));
    }
    return true;
}

ExitStatus changeWorkflow(const QString& path, const WorkflowEdit& edit) {
    QString error;
    std::unique_ptr<LoadedWorkflow> loaded = loadWorkflow(path, &error, Access::ReadModifyWrite);
    if (!loaded) return fail(error);
    if (std::optional<QString> refused = edit(loaded->document, loaded->loader)) return fail(*refused);
    // The actions still match the document from before the edit. With action 0 of 3 removed, the
    // document has 2 entries and the workflow 3, and updateAndSave would write parameters back by
    // the wrong index.
    if (!makeActions(*loaded, &error)) return fail(error);
    // Never used by name, but its observer prints the messages posted while the update and the
    // save run.
    ActivityLog log;
    return updateAndSave(*loaded);
}

std::optional<PropertyListFormat> formatNamed(const QString& name, bool binaryAllowed) {
    // The match is exact, so "XML" names nothing. Where binary is not allowed, "binary" is
    // answered like an unknown name.
    if (name == u"xml") return PropertyListFormat::Xml;
    if (name == u"json") return PropertyListFormat::Json;
    if (binaryAllowed && name == u"binary") return PropertyListFormat::Binary;
    return std::nullopt;
}

std::optional<size_t> placeNumber(const QString& text) {
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok);
    // The text is read as decimal: "010" gives 10, while "", "2x", "-1" and a number too large for
    // 64 bits give nothing. Whether the place exists is for the caller to check against the action
    // count.
    if (!ok || n < 0) return std::nullopt;
    return size_t(n);
}

}  // namespace halverd::host
