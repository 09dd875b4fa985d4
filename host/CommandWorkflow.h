#pragma once
// What the commands that load a workflow share: the loaded document with its actions, the
// activity log on standard error, and the steps every save goes through.

#include "host/Output.h"
#include "support/host/BundleAction.h"
#include "support/host/PluginLoader.h"
#include "support/host/Workflow.h"
#include "support/host/WorkflowDocument.h"
#include "support/platform/FileManager.h"
#include "support/platform/NotificationCenter.h"
#include "support/platform/PropertyList.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace halverd::host {

inline const QString kAddUserIdentifier = QStringLiteral("com.zelmor.halverd.action.AddUser");
inline const QString kPasswordKey = QStringLiteral("password");
inline const QString kPasswordCryptKey = QStringLiteral("passwordCrypt");
// "-" as WORKFLOW: the document is read from standard input (by the commands that only read it).
inline constexpr char16_t kStandardInput[] = u"-";

// Prints the activity log's lines on standard error while it lives. Lines are held back while
// `holding` is set, so that the line of a failure is not printed twice.
class ActivityLog {
public:
    ActivityLog();
    void hold() { holding_ = true; }
    // Prints the held lines, leaving out those that say `except`.
    void release(const QString& except = {});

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

enum class Access { Read, ReadModifyWrite };

// The workflow document at `path`, or read from standard input for "-" (for the commands that
// only read it). On failure: nothing, and the line to print in `error`.
std::optional<WorkflowDocument> readWorkflowDocument(const QString& path, QString* error);
// Loads the document and makes its actions from their stored parameters; for a read-modify-
// write, under the workflow's lock, so that concurrent writers take their turns and none loses
// another's change. On failure: nothing, and the line to print in `error`.
std::unique_ptr<LoadedWorkflow> loadWorkflow(const QString& path, QString* error, Access access = Access::Read);
// Makes the document's actions anew from their stored parameters. On failure: false, and the
// line to print in `error`.
bool makeActions(LoadedWorkflow& loaded, QString* error);

// The placeholder stands for an encrypted password. Without its "passwordCrypt" (a document
// edited by hand, parameters copied without it) the update would encrypt the eight bullets
// themselves as the account's password; the line to print instead, or nothing.
std::optional<QString> placeholderWithoutEncryption(LoadedWorkflow& loaded);
// Why the crypto service cannot encrypt now (the key file and the cause), for the line of a
// password that stayed in the clear.
QString whyEncryptionFails();

// Sends every action updateParameters, copies the parameters into the document and saves it.
// A password that is still in the clear afterwards (it could not be encrypted) stops the save.
// `asNewFile`: the document is written only where no file is yet.
ExitStatus updateAndSave(LoadedWorkflow& loaded, bool asNewFile = false);

// Shows the password of the parameters only as its placeholder.
void showPasswordAsPlaceholder(Dictionary& parameters);

// Stores a password that was given as one (on standard input, or from the environment) in its
// protected form: encrypted whatever its shape, so that text that looks like a variable
// reference or like the placeholder is still the password. Any older encryption goes. On a
// failure: false, with the reason in `error`.
bool storeGivenPassword(Dictionary& parameters, const QString& password, QString* error);

// Replaces every string parameter that is a whole variable reference $(NAME) with the
// environment variable NAME, as `run --env` does: a value from the environment follows the
// form's rules (`action` tells them), and a password so given is stored encrypted. On an unset
// variable (or an empty password, or a value the rules refuse): false, with one line naming the
// workflow at `path`, action `index`, the parameter and the variable in `error`; `parameters`
// may then be changed in part.
bool substituteEnvironment(BundleAction& action, Dictionary& parameters, const QString& path, size_t index,
                           QString* error);

// The output format a --format value names; "binary" only where `binaryAllowed`.
std::optional<PropertyListFormat> formatNamed(const QString& name, bool binaryAllowed);

// A change of a workflow's document: answers the line to fail with, or nothing.
using WorkflowEdit = std::function<std::optional<QString>(WorkflowDocument& document, PluginLoader& loader)>;
// Reads the workflow, applies the edit, makes the edited document's actions and saves it as
// `set` does (every action's parameters brought up to date, written atomically). The exit status.
ExitStatus changeWorkflow(const QString& path, const WorkflowEdit& edit);

}  // namespace halverd::host
