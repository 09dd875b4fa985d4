#pragma once
// What the commands that load a workflow share beside the workflow session
// (src/core/WorkflowSession.h): the activity log on standard error and the read-modify-write
// of a workflow's document.

#include "cli/Output.h"
#include "core/PasswordParameter.h"
#include "core/WorkflowSession.h"
#include "core/NotificationCenter.h"
#include "core/PropertyList.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace halverd::host {

inline constexpr const char16_t* kStandardInput = WorkflowSession::kStandardInput;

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

// Saves the session's workflow (every action's parameters brought up to date, every check
// before a save), printing the activity log's lines; the refusal when it cannot be saved.
CommandResult<void> saveSession(WorkflowSession& session,
                                WorkflowDocument::SaveAs as = WorkflowDocument::SaveAs::Replacement);

// The output format a --format value names; "binary" only where `binaryAllowed`.
std::optional<PropertyListFormat> formatNamed(const QString& name, bool binaryAllowed);

// A change of a workflow's document; its fault is the line to fail with.
using WorkflowEdit = std::function<Expected<void>(WorkflowDocument& document, PluginLoader& loader)>;
// Reads the workflow under its lock, applies the edit, makes the edited document's actions and
// saves it as `set` does; the refusal when any of it fails.
CommandResult<void> changeWorkflow(const QString& path, const WorkflowEdit& edit);

}  // namespace halverd::host
