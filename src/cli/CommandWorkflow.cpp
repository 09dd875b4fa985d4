/*
 * Carries a workflow change from loading to saving and turns a fault at any step into a refusal
 * for the command line. changeWorkflow loads, edits, makes the actions and saves, in that order,
 * and stops at the first failure, so a failed edit never reaches the save. An ActivityLog lives
 * only around the save itself, printing or holding the lines that arrive as notifications.
 */
#include "cli/CommandWorkflow.h"

#include "cli/Commands.h"

namespace halverd::host {

ActivityLog::ActivityLog()
    : observer_(QString::fromUtf16(kLogMessageNotification), [this](const Notification& n) {
          const QString line = n.userInfo.value(kLogMessageKey).toString();
          if (line.isEmpty()) return;
          if (holding_)
              held_.push_back(line);
          else
              printLine(stderr, line);
      }) {}

void ActivityLog::release(const QString& except) {
    // Cleared first, so lines that arrive from now on are printed directly instead of being held.
    holding_ = false;
    for (const QString& line : held_)
        if (except.isEmpty() || line.trimmed() != except.trimmed()) printLine(stderr, line);
    held_.clear();
}

CommandResult<void> saveSession(WorkflowSession& session, WorkflowDocument::SaveAs as) {
    ActivityLog log;
    if (Expected<void> saved = session.save(as); !saved) return refusal(saved.faultText());
    return {};
}

std::optional<PropertyListFormat> formatNamed(const QString& name, bool binaryAllowed) {
    if (name == u"xml") return PropertyListFormat::Xml;
    if (name == u"json") return PropertyListFormat::Json;
    if (binaryAllowed && name == u"binary") return PropertyListFormat::Binary;
    return std::nullopt;
}

CommandResult<void> changeWorkflow(const QString& path, const WorkflowEdit& edit) {
    WorkflowSession session;
    if (Expected<void> loaded = session.load(path, WorkflowSession::Access::ReadModifyWrite); !loaded)
        return refusal(loaded.faultText());
    if (Expected<void> edited = edit(session.document(), session.loader()); !edited) return refusal(edited.faultText());
    // Made from the document as edited, so an action that cannot be made stops the change before
    // anything is saved.
    if (Expected<void> made = session.makeActions(); !made) return refusal(made.faultText());
    return saveSession(session);
}

std::optional<size_t> placeNumber(const QString& text) {
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok);
    // Empty text and words fail the conversion; "-1" converts but is refused by the sign test.
    if (!ok || n < 0) return std::nullopt;
    return size_t(n);
}

}  // namespace halverd::host
