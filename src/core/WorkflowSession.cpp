/*
 * Carries one workflow from its document to a run or a save. The document holds the stored
 * parameters and the workflow the live actions made from them, matched by index, so whatever
 * changes one list must change the other. Loading sets the path, takes the lock if asked, reads
 * the document and then makes the actions; a run passes each action's result on to the next. A
 * save goes the other way: checks come first, then the actions' parameters are copied into the
 * document and written. Passwords given as text pass through one routine that encrypts them, and
 * faults come back as a single line of text.
 */
#include "core/WorkflowSession.h"

#include "core/PasswordParameter.h"
#include "core/VariableReference.h"
#include "core/AutologinKey.h"
#include "core/QIMCrypto.h"
#include "core/HostText.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace halverd {

namespace {

Expected<WorkflowDocument> readStandardInput() {
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) return Fault{host::text("standard input: cannot be read")};
    const QByteArray bytes = in.readAll();
    // readAll() returns whatever it got before a failure, so the error is looked at afterwards;
    // otherwise a cut-off document would go to the parser.
    if (in.error() != QFileDevice::NoError) return Fault{host::text("standard input: cannot be read")};
    Expected<WorkflowDocument> document = WorkflowDocument::fromData(bytes);
    if (!document) return Fault{host::text("standard input: %1").arg(document.faultText())};
    return document;
}

// The default key file of the user who called sudo (SUDO_USER), or none outside sudo.
std::optional<QString> sudoCallersKeyFile() {
    // The answer only serves a hint in whyPasswordFailed(), so each failure here simply gives
    // none.
    const QByteArray user = qgetenv("SUDO_USER");
    if (user.isEmpty()) return std::nullopt;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() answers -1 when the system names no limit; the buffer then gets 16384 bytes.
    std::vector<char> buffer(size_t(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user is no error to getpwnam_r(): it returns 0 and leaves `found` null, so both
    // are tested. The strings of `entry` point into `buffer`, which is why the path is built
    // before returning.
    if (getpwnam_r(user.constData(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return std::nullopt;
    return QString::fromLocal8Bit(found->pw_dir) + QStringLiteral("/.config/halverd/crypto.key");
}

// Any one part filled in counts as a failure: an error with code 0 but a domain still stops the
// run.
bool failed(const Error& error) { return !error.domain.isEmpty() || error.code != 0 || !error.userInfo.empty(); }

// The fault of a parameter taken from the environment: `detail` says what of the variable.
Fault environmentFault(const QString& place, size_t index, const QString& key, const QString& detail) {
    return Fault{host::text("%1: action %2: parameter \"%3\" %4").arg(place).arg(index).arg(key, detail)};
}

}  // namespace

WorkflowSession::WorkflowSession(PluginLoader& loader) : loader_(&loader) {}

// ownLoader_ is declared before loader_ in the class, so it is already built when its pointer is
// taken; swapping the declarations would break this.
WorkflowSession::WorkflowSession() : ownLoader_(std::make_unique<PluginLoader>()), loader_(ownLoader_.get()) {}

WorkflowSession::~WorkflowSession() = default;

void WorkflowSession::setPath(const QString& path) {
    // The lock belongs to the file at the old path. Setting the same path again keeps it, so a
    // lock taken before the read lasts until the save.
    if (path != path_) lock_.reset();
    path_ = path;
}

Expected<void> WorkflowSession::lock() {
    // Success does not prove that a lock is held: a path with no regular file yet, as for a new
    // workflow, passes without one.
    if (lock_ || !QFileInfo(path_).isFile()) return {};
    Expected<std::unique_ptr<FileManager::FileLock>> acquired = FileManager::FileLock::acquire(path_);
    if (!acquired) return Fault{QStringLiteral("%1: %2").arg(path_, acquired.faultText())};
    lock_ = std::move(*acquired);
    return {};
}

Expected<void> WorkflowSession::load(const QString& path, Access access) {
    setPath(path);
    if (access == Access::ReadModifyWrite) HALVERD_TRY(lock());
    Expected<WorkflowDocument> document = readDocument(path);
    if (!document) return document.fault();
    document_ = std::move(*document);
    return makeActions();
}

Expected<WorkflowDocument> WorkflowSession::readDocument(const QString& path) {
    // A file really named "-" has to be given as "./-", as the editor does.
    return path == kStandardInput ? readStandardInput() : WorkflowDocument::load(path);
}

Expected<void> WorkflowSession::startNew(const QString& path, const QString& identifier) {
    setPath(path);
    // Made before the document and the actions are replaced, so an unknown plug-in leaves both as
    // they were.
    Expected<std::shared_ptr<BundleAction>> action = loader_->createAction(identifier, std::nullopt);
    if (!action) return action.fault();
    document_ = WorkflowDocument();
    // The parameters are read here because the action is moved into the workflow below.
    document_.appendAction(identifier, (*action)->parameters());
    workflow_->removeAllActions();
    workflow_->addAction(std::move(*action));
    return {};
}

Expected<void> WorkflowSession::makeActions() {
    workflow_->removeAllActions();
    // Keeps action i of the workflow paired with action i of the document. A fault partway leaves
    // the workflow shorter than the document: if action 2 fails, only actions 0 and 1 are there.
    for (size_t i = 0; i < document_.actionCount(); ++i) {
        Expected<std::shared_ptr<BundleAction>> action =
            loader_->createAction(document_.bundleIdentifier(i), document_.parameters(i));
        if (!action) return Fault{host::text("%1: action %2: %3").arg(path_).arg(i).arg(action.faultText())};
        workflow_->addAction(std::move(*action));
    }
    return {};
}

Expected<void> WorkflowSession::substituteEnvironment() {
    for (size_t i = 0; i < actionCount(); ++i) {
        QStringList filled;
        HALVERD_TRY(substituteEnvironment(action(i), action(i).parameters(), path_, i, &filled));
        action(i).parametersSetOutsideForm(filled);
    }
    return {};
}

// Works in two passes. The first checks every reference and collects the replacements, so a
// refused value leaves the parameters untouched and the loop never changes the dictionary it
// walks. The second stores them. Only the password is refused for being empty; for other keys an
// empty variable goes on to the action's own rules.
Expected<void> WorkflowSession::substituteEnvironment(BundleAction& action, Dictionary& parameters,
                                                      const QString& place, size_t index, QStringList* filled) {
    std::vector<std::pair<QString, Value>> replacements;
    for (const auto& [key, value] : parameters) {
        const std::optional<QString> text = value.string();
        if (!text) continue;
        const std::optional<QString> name = variableReferenceName(*text);
        if (!name) continue;
        const char* fromEnvironment = std::getenv(name->toLatin1().constData());
        // An empty password is a secret that did not reach the pipeline far more often than
        // a choice; it is refused as an unset one is.
        if (fromEnvironment && key == kPasswordKey && !*fromEnvironment)
            return environmentFault(place, index, key,
                                    host::text("refers to the environment variable %1, which is empty").arg(*name));
        if (!fromEnvironment)
            return environmentFault(place, index, key,
                                    host::text("refers to the environment variable %1, which is not set").arg(*name));
        // Bytes that are no UTF-8 text would be stored with U+FFFD in their place: a value (a
        // password) that nobody gave.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The decoder does its work on conversion to QString, so hasError() means something only
        // after this line; with `auto` nothing would be decoded yet. Being stateless, it also
        // reports a sequence cut off at the end, such as a lone byte C3.
        QString decoded = decoder(QByteArrayView(fromEnvironment));
        if (decoder.hasError())
            return environmentFault(place, index, key,
                                    host::text("from the environment variable %1 is not valid UTF-8 text").arg(*name));
        Value replacement(std::move(decoded));
        // A value from the environment follows the form's rules, as one given to `set` does.
        if (auto reason = action.acceptParameterValue(key, replacement))
            return environmentFault(place, index, key,
                                    host::text("from the environment variable %1: %2").arg(*name, *reason));
        replacements.emplace_back(key, std::move(replacement));
    }
    for (auto& [key, value] : replacements) {
        if (filled) filled->append(key);
        // The secret from the environment is the password, encrypted in place of whatever
        // encryption the document still holds.
        if (key == kPasswordKey) {
            QString text = value.toString();
            // QString copies share one buffer, and data() on a shared one detaches. Letting go of
            // the value first keeps the wipe below from clearing a fresh copy while the original
            // stays in memory.
            value = Value();
            Expected<void> stored = storeGivenPassword(parameters, text);
            // Wiped before the result is looked at, so a failed encryption clears it too. The size
            // counts UTF-16 units: 8 of them are 16 bytes.
            wipeBytes(text.data(), size_t(text.size()) * sizeof(QChar));
            if (!stored) return Fault{host::text("%1: action %2: %3").arg(place).arg(index).arg(stored.faultText())};
            continue;
        }
        parameters.set(key, std::move(value));
    }
    return {};
}

Expected<void> WorkflowSession::checkAutologinKey() {
    // The key is read only to learn whether the setting is well formed, and is then dropped.
    const Expected<AutologinKey> key = autologinKeyFromSetting();
    if (key) return {};
    return Fault{key.faultText() + host::text("; nothing was run")};
}

Expected<void> WorkflowSession::checkPasswordPlaceholders() {
    for (size_t i = 0; i < actionCount(); ++i)
        if (passwordPlaceholderLostItsEncryption(action(i).parameters()))
            return Fault{host::text("%1: action %2: the password is only its placeholder and its encrypted form is "
                                    "missing; give it again with 'halverd set --password'")
                             .arg(path_)
                             .arg(i)};
    return {};
}

Expected<Value> WorkflowSession::run(Value items, const RunObserver& observer, ParameterUpdate update) {
    // failure() must speak of this run, not of an earlier one.
    failure_.reset();
    if (update == ParameterUpdate::First)
        for (const auto& each : workflow_->actions()) each->updateParameters();
    // Stops at the first failure; what earlier actions did is not undone. With no actions the
    // items come back unchanged.
    for (size_t i = 0; i < actionCount(); ++i) {
        const QString identifier = document_.bundleIdentifier(i);
        Error error;
        if (observer.willRun) observer.willRun(i);
        Value result = action(i).runWithInput(std::move(items), &error);
        if (observer.didRun) observer.didRun(i, error);
        // The error is judged before the result, so a result returned along with an error is
        // discarded.
        if (failed(error)) {
            QString text = error.localizedDescription().trimmed();
            if (text.isEmpty()) text = host::text("failed (code %1)").arg(error.code);
            // The error is moved away here, so its text and code are read above.
            failure_ = RunFailure{i, std::move(error), false};
            return Fault{host::text("%1: action %2 (%3): %4").arg(path_).arg(i).arg(identifier, text)};
        }
        if (result.isNone()) {
            // The empty error with the flag set lets a caller tell "no result" from a reported
            // failure.
            failure_ = RunFailure{i, Error(), true};
            return Fault{host::text("%1: action %2 (%3) gave no result").arg(path_).arg(i).arg(identifier)};
        }
        items = std::move(result);
    }
    return items;
}

std::optional<QString> WorkflowSession::whyPasswordFailed(size_t index) {
    const Dictionary& parameters = action(index).parameters();
    const Value crypt = parameters.value(kPasswordCryptKey);
    QString reason;
    if (crypt.isNone()) {
        // Neither an encrypted nor a clear password: the failure has some other cause.
        if (!holdsClearPassword(parameters)) return std::nullopt;
        reason = host::text("the password could not be encrypted: %1").arg(whyEncryptionFails());
    } else {
        Error why;
        const std::optional<QByteArray> data = crypt.data();
        std::optional<QString> clear =
            data ? QIMCrypto::decryptData(*data, std::nullopt, std::nullopt, &why) : std::nullopt;
        // It decrypts with the key in force, so the password is not to blame; the clear text is
        // wiped at once.
        if (clear) {
            if (!clear->isEmpty()) wipeBytes(clear->data(), size_t(clear->size()) * sizeof(QChar));
            return std::nullopt;
        }
        const QString keyFile = QIMCrypto::keyFilePath();
        // When the stored value is not data, no decryption was tried and `why` is still empty.
        const QString cause = data ? why.localizedDescription() : host::text("it is not data");
        // A fault of the key file names the file itself; one of the data says which key it met.
        const QString failure =
            cause.contains(keyFile)
                ? host::text("the stored password does not decrypt: %1").arg(cause)
                : host::text("the stored password does not decrypt with the key file %1: %2").arg(keyFile, cause);
        // Under sudo the key file in force is root's, while the password was most likely
        // encrypted by the calling user, with theirs.
        if (const std::optional<QString> callers = sudoCallersKeyFile(); callers && *callers != keyFile)
            reason = host::text(
                         "%1; under sudo the key file in force is root's, not that of %2 (%3): give the "
                         "one the password was encrypted with, as in 'sudo HALVERD_KEY_FILE=%3 halverd run "
                         "...', or give the password again with 'halverd set --password'")
                         .arg(failure, qEnvironmentVariable("SUDO_USER"), *callers);
        else
            reason = host::text(
                         "%1; set HALVERD_KEY_FILE to the key file it was encrypted with, or give it again "
                         "with 'halverd set --password'")
                         .arg(failure);
    }
    return host::text("%1: action %2: %3").arg(path_).arg(index).arg(reason);
}

Expected<void> WorkflowSession::prepareSave() {
    // Comes before updateParameters(), which could otherwise encrypt a leftover placeholder as if
    // it were the password.
    HALVERD_TRY(checkPasswordPlaceholders());
    for (const auto& each : workflow_->actions()) each->updateParameters();
    for (size_t i = 0; i < actionCount(); ++i) {
        const Dictionary& parameters = action(i).parameters();
        // Looked at after the update, when a password still in the clear means it was not
        // encrypted or stands beside an older encryption.
        if (holdsClearPassword(parameters)) {
            const bool encrypted = parameters.contains(kPasswordCryptKey);
            return Fault{
                host::text("%1: action %2: %3; nothing was written")
                    .arg(path_)
                    .arg(i)
                    .arg(encrypted ? host::text("the document holds a password in the clear beside an "
                                                "encrypted one; give it again with 'halverd set --password'")
                                   : host::text("the password could not be encrypted: %1").arg(whyEncryptionFails()))};
        }
        document_.setParameters(i, parameters);
    }
    return {};
}

Expected<void> WorkflowSession::save(WorkflowDocument::SaveAs as) {
    // No lock is taken here: the caller holds it already, through load() with ReadModifyWrite or
    // through lock().
    HALVERD_TRY(prepareSave());
    return document_.save(path_, as);
}

Expected<void> WorkflowSession::storeGivenPassword(Dictionary& parameters, const QString& password) {
    Error why;
    // Encrypted before anything is set, so on a fault the parameters keep their old password.
    std::optional<QByteArray> crypt = QIMCrypto::encryptString(password, std::nullopt, std::nullopt, &why);
    if (!crypt) return Fault{host::text("the password could not be encrypted: %1").arg(why.localizedDescription())};
    parameters.set(QString::fromUtf16(kPasswordCryptKey), std::move(*crypt));
    // An empty password is stored as an empty string, not as the placeholder; the editor's check
    // for emptied passwords relies on telling the two apart.
    parameters.set(QString::fromUtf16(kPasswordKey), password.isEmpty() ? QStringLiteral("") : passwordPlaceholder());
    return {};
}

QString WorkflowSession::whyEncryptionFails() {
    Error why;
    // Encrypts an empty string as a probe, just to collect the error. If that works now, the
    // earlier cause cannot be told.
    if (QIMCrypto::encryptString(QStringLiteral(""), std::nullopt, std::nullopt, &why))
        return QStringLiteral("unknown");
    return why.localizedDescription();
}

}  // namespace halverd
