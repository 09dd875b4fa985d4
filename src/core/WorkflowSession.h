#pragma once
// One workflow at work, for the command line and the editor alike: its document read from a file
// or standard input, its actions made through the plug-in loader, a run over input items, the
// parameters brought up to date, every check before a save, and the save itself under the
// workflow's lock.

#include "core/BundleAction.h"
#include "core/Error.h"
#include "core/PluginLoader.h"
#include "core/Workflow.h"
#include "core/WorkflowDocument.h"
#include "core/Expected.h"
#include "core/FileManager.h"
#include "core/Value.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace halverd {

// The action a new workflow holds (`halverd new`, the editor's new window).
inline const QString kAddUserIdentifier = QStringLiteral("com.zelmor.halverd.action.AddUser");

class WorkflowSession {
public:
    // "-" as the path: the document is read from standard input (and cannot be saved there).
    static constexpr char16_t kStandardInput[] = u"-";

    enum class Access {
        Read,
        // The lock is taken before the document is read and held until the session ends, so
        // that writers of one workflow take turns and none loses another's change.
        ReadModifyWrite,
    };

    // What a run tells its caller: before an action runs, and after it ran (its error, which is
    // empty when it succeeded).
    struct RunObserver {
        std::function<void(size_t index)> willRun;
        std::function<void(size_t index, const Error& error)> didRun;
    };
    // The action whose run failed: its error (empty when it gave no result instead).
    struct RunFailure {
        size_t index = 0;
        Error error;
        bool noResult = false;
    };

    // A session that makes its actions through `loader`, which outlives it.
    explicit WorkflowSession(PluginLoader& loader);
    // A session with a loader of its own, over the default search path.
    WorkflowSession();
    ~WorkflowSession();
    WorkflowSession(const WorkflowSession&) = delete;
    WorkflowSession& operator=(const WorkflowSession&) = delete;

    // Reads the document at `path` (or standard input) and makes its actions from their stored
    // parameters. Each fault is one line naming the file (and the action) and what is wrong.
    Expected<void> load(const QString& path, Access access = Access::Read);
    // A new document at `path` (which may be empty: not chosen yet) holding one action of the
    // plug-in `identifier` with its definition's first values.
    Expected<void> startNew(const QString& path, const QString& identifier);
    // The document alone, at `path` or on standard input, for those who only read it.
    static Expected<WorkflowDocument> readDocument(const QString& path);
    // Takes the workflow's lock when its file exists; a lock already held is kept.
    Expected<void> lock();
    // Makes the document's actions anew from their stored parameters.
    Expected<void> makeActions();

    // Replaces every string parameter of every action that is a whole variable reference
    // $(NAME) with the environment variable NAME (`run --env`); a password so given is stored
    // encrypted. A value from the environment follows the form's rules, as the action tells
    // them (BundleAction::acceptParameterValue). On an unset variable, an empty password or a
    // value the rules refuse: a fault naming the workflow, the action, the parameter and the
    // variable.
    // The keys so filled count as set outside the form: a full name filled in gives an empty
    // short name its suggestion, as `set` does (BundleAction::parametersSetOutsideForm).
    Expected<void> substituteEnvironment();
    // The same for parameters of `action` (which may be a copy of its own); `place` names the
    // workflow in the fault, `filled` (when given) receives the keys filled in.
    static Expected<void> substituteEnvironment(BundleAction& action, Dictionary& parameters, const QString& place,
                                                size_t index, QStringList* filled = nullptr);

    // The automatic-login key the records are made with: a malformed setting is refused rather
    // than any other key used.
    static Expected<void> checkAutologinKey();
    // The placeholder stands for an encrypted password; one whose encryption is gone is refused
    // before it could be encrypted as the account's password.
    Expected<void> checkPasswordPlaceholders();
    enum class ParameterUpdate {
        First,    // every action's parameters are brought up to date before the run
        Already,  // the caller has done so (and may have filled in parameters since)
    };
    // Every action in order, each on the items of the one before (moved into it, so that it
    // works on them in place). The fault says which action failed and why; failure() tells the
    // rest.
    Expected<Value> run(Value items, const RunObserver& observer = {}, ParameterUpdate update = ParameterUpdate::First);
    const std::optional<RunFailure>& failure() const { return failure_; }
    // Why the action's password could not serve the run (its stored encryption does not decrypt
    // with the key in force, or a password in the clear could not be encrypted); nothing when
    // neither is so.
    std::optional<QString> whyPasswordFailed(size_t index);

    // Brings every action's parameters up to date and into the document, after every check a
    // save needs: no placeholder without its encryption, no password left in the clear (the key
    // file and why it failed are named).
    Expected<void> prepareSave();
    // prepareSave(), then the document written to the session's path under the lock
    // (`NewFile`: only where no file is yet).
    Expected<void> save(WorkflowDocument::SaveAs as = WorkflowDocument::SaveAs::Replacement);

    // Stores a password given as one (on standard input, from the environment) in its
    // protected form: encrypted whatever its shape, so that text that looks like a variable
    // reference or like the placeholder is still the password. Any older encryption goes.
    static Expected<void> storeGivenPassword(Dictionary& parameters, const QString& password);
    // Why the crypto service cannot encrypt now (the key file and the cause).
    static QString whyEncryptionFails();

    const QString& path() const { return path_; }
    void setPath(const QString& path);
    WorkflowDocument& document() { return document_; }
    const WorkflowDocument& document() const { return document_; }
    Workflow& workflow() { return *workflow_; }
    const std::shared_ptr<Workflow>& sharedWorkflow() const { return workflow_; }
    PluginLoader& loader() { return *loader_; }
    size_t actionCount() const { return workflow_->actions().size(); }
    BundleAction& action(size_t index) { return *workflow_->actions()[index]; }
    // Lets go of the workflow's lock.
    void unlock() { lock_.reset(); }

private:
    QString path_;
    // Held from before the document is read until after it is saved (declared first, so that
    // it goes last).
    std::unique_ptr<FileManager::FileLock> lock_;
    std::unique_ptr<PluginLoader> ownLoader_;
    PluginLoader* loader_ = nullptr;
    WorkflowDocument document_;
    std::shared_ptr<Workflow> workflow_ = std::make_shared<Workflow>();
    std::optional<RunFailure> failure_;
};

}  // namespace halverd
