#pragma once
// Commands and checks of the command line that live beside the core commands (host/Commands.cpp).

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace halverd {
class PluginLoader;
class WorkflowDocument;
}

namespace halverd::host {

struct Options;

// `halverd languages`: the language menu's items, one a line (host/LanguagesCommand.cpp).
// `args` are the arguments after the command's name.
int languagesCommand(const QStringList& args);

// `halverd edit [WORKFLOW]`: the editor window (host/EditCommand.cpp).
int editCommand(const QStringList& args);

// The form's rules for a string parameter that `set` writes (host/ParameterChecks.cpp), and
// for every one but the password, the characters an XML document can hold: a clear one-line
// reason when the value would be refused (the caller names the key), nothing when it is fine.
std::optional<QString> checkStringParameter(const QString& key, const QString& value);
// The form of an accepted value that is stored: a language's canonical identifier ("de-at" is
// stored as "de_AT"), every other value as it is.
QString storedStringParameter(const QString& key, const QString& value);

// The short-name suggestion for a full name, lower-cased, as leaving the form's full-name field
// gives it; nothing when there is none (host/ParameterChecks.cpp).
std::optional<QString> suggestShortName(const QString& fullName);

// `halverd add`, `halverd remove` (host/AddRemoveCommands.cpp) and `halverd export`
// (host/ExportCommand.cpp), with their help texts.
int addCommand(const Options& options);
int removeCommand(const Options& options);
int exportCommand(const Options& options);
extern const char kAddHelp[];
extern const char kRemoveHelp[];
extern const char kExportHelp[];

// What the commands of host/Commands.cpp share with the others: "halverd: LINE" on standard
// error, answering `status`; the same for a usage error of `command`, pointing to its help;
// bytes to standard output (false when they could not be written).
int failWithLine(const QString& line, int status = 2);
// The workflow document at `path`, or read from standard input for "-" (for the commands that
// only read it). On failure: nothing, and the line to print in `error`.
std::optional<WorkflowDocument> readWorkflowDocument(const QString& path, QString* error);
int failWithUsage(const QString& command, const QString& line);
bool writeToStandardOutput(const QByteArray& bytes);

// A change of a workflow's document: answers the line to fail with, or nothing.
using WorkflowEdit = std::function<std::optional<QString>(WorkflowDocument& document, PluginLoader& loader)>;
// Reads the workflow, applies the edit, makes the edited document's actions and saves it as
// `set` does (every action's parameters brought up to date, written atomically). The exit status.
int changeWorkflow(const QString& path, const WorkflowEdit& edit);

}  // namespace halverd::host
