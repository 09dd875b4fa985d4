// `halverd update`: every action's parameters brought up to date, and the workflow saved.
#include "cli/CommandWorkflow.h"
#include "cli/Commands.h"
#include "core/HostText.h"

namespace halverd::host {

namespace {

const char kUpdateHelp[] =
    "usage: halverd update WORKFLOW\n"
    "\n"
    "Brings every action's parameters up to date, as the editor does before it saves (a newly\n"
    "stored password is encrypted), and saves the workflow.\n";

// The steps run in order, and a failed one ends the command: one argument, then the load, then the
// save. No parameter is changed here; the session goes to saveSession() as it was loaded.
CommandResult<void> updateWorkflow(const Options& options) {
    if (options.positional.size() != 1)
        return usageRefusal(QStringLiteral("update"), host::text("expected one WORKFLOW"));
    WorkflowSession session;
    // Opened for reading and writing because the same session is saved below; `show`, which saves
    // nothing, calls readDocument() instead.
    if (Expected<void> loaded = session.load(options.positional.front(), WorkflowSession::Access::ReadModifyWrite);
        !loaded)
        return refusal(loaded.faultText());
    return saveSession(session);
}

ExitStatus run(const Options& options) { return finish(updateWorkflow(options)); }

}  // namespace

const Command& updateCommand() {
    // Unlike `show`, this entry does not set the last member, so dispatch() refuses '-' before
    // run() is called.
    static const Command command{"update", kUpdateHelp, {{}, {}, {}}, run};
    return command;
}

}  // namespace halverd::host
