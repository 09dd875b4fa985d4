// `halverd new`: a workflow holding one add-user action with its definition's first values.
#include "cli/CommandWorkflow.h"
#include "cli/Commands.h"
#include "core/HostText.h"

#include <QFileInfo>

namespace halverd::host {

namespace {

const char kNewHelp[] =
    "usage: halverd new WORKFLOW [--force]\n"
    "\n"
    "Makes a workflow document holding one add-user action with its first parameter values.\n"
    "\n"
    "  --force            replace WORKFLOW when it exists (without it, an existing WORKFLOW is\n"
    "                     never replaced)\n";

CommandResult<void> makeWorkflow(const Options& options) {
    if (options.positional.size() != 1) return usageRefusal(QStringLiteral("new"), host::text("expected one WORKFLOW"));
    const QString path = options.positional.front();
    QFileInfo info(path);
    if (info.isDir()) return refusal(host::text("%1: is a folder").arg(path));
    const bool replace = options.flag(u"force");
    if (info.exists() && !replace)
        return refusal(host::text("%1: already exists (use --force to replace it)").arg(path));

    WorkflowSession session;
    if (Expected<void> made = session.startNew(path, kAddUserIdentifier); !made)
        return refusal(QStringLiteral("%1: %2").arg(path, made.faultText()));
    // Replacing takes the workflow's lock, so that it does not cut into another writer's turn;
    // without --force a workflow made meanwhile by someone else is never replaced.
    if (replace) {
        if (Expected<void> locked = session.lock(); !locked) return refusal(locked.faultText());
    }
    return saveSession(session, replace ? WorkflowDocument::SaveAs::Replacement : WorkflowDocument::SaveAs::NewFile);
}

ExitStatus run(const Options& options) { return finish(makeWorkflow(options)); }

}  // namespace

const Command& newCommand() {
    static const Command command{"new", kNewHelp, {{}, {"force"}, {}}, run};
    return command;
}

}  // namespace halverd::host
