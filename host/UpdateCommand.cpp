// `halverd update`: every action's parameters brought up to date, and the workflow saved.
#include "host/CommandWorkflow.h"
#include "host/Commands.h"

namespace halverd::host {

namespace {

const char kUpdateHelp[] =
    "usage: halverd update WORKFLOW\n"
    "\n"
    "Brings every action's parameters up to date, as the editor does before it saves (a newly\n"
    "stored password is encrypted), and saves the workflow.\n";

ExitStatus run(const Options& options) {
    if (options.positional.size() != 1) return usageError(QStringLiteral("update"), QStringLiteral("expected one WORKFLOW"));
    QString error;
    // A failed load gives a null pointer and leaves the reason in error, so the pointer is tested
    // before it is dereferenced for the save.
    std::unique_ptr<LoadedWorkflow> loaded = loadWorkflow(options.positional.front(), &error, Access::ReadModifyWrite);
    if (!loaded) return fail(error);
    // Made only once the load has succeeded and alive until the return, so it spans the whole of
    // updateAndSave.
    ActivityLog log;
    return updateAndSave(*loaded);
}

}  // namespace

const Command& updateCommand() {
    static const Command command{"update", kUpdateHelp, {{}, {}, {}}, run};
    return command;
}

}  // namespace halverd::host
