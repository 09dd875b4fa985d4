// `halverd remove`: an action taken out of a workflow.
#include "cli/CommandWorkflow.h"
#include "cli/Commands.h"
#include "core/HostText.h"

namespace halverd::host {

namespace {

const char kRemoveHelp[] =
    "usage: halverd remove WORKFLOW N\n"
    "\n"
    "Removes action N (counted from 0; 'halverd show' lists them) and saves the workflow.\n";

// The argument count and N's form are checked before changeWorkflow is called, so a usage error
// never gets as far as the document; whether N exists can only be told inside the callback.
CommandResult<void> removeAction(const Options& options) {
    const QString command = QStringLiteral("remove");
    if (options.positional.size() != 2) return usageRefusal(command, host::text("expected WORKFLOW and N"));
    const std::optional<size_t> index = placeNumber(options.positional[1]);
    if (!index)
        return usageRefusal(command, host::text("N must be a number from 0, not '%1'").arg(options.positional[1]));
    return changeWorkflow(options.positional[0], [&](WorkflowDocument& document, PluginLoader&) -> Expected<void> {
        // Places run from 0 to the count less one: with 3 actions, 2 is the last and 3 is refused.
        // The fault returns before removeAction, leaving the document unchanged.
        if (*index >= document.actionCount())
            return Fault{host::text("remove: there is no action %1 (the workflow has %2)")
                             .arg(*index)
                             .arg(document.actionCount())};
        document.removeAction(*index);
        return {};
    });
}

ExitStatus run(const Options& options) { return finish(removeAction(options)); }

}  // namespace

const Command& removeCommand() {
    // The empty lists mean no value options, flags or repeatable options.
    static const Command command{"remove", kRemoveHelp, {{}, {}, {}}, run};
    return command;
}

}  // namespace halverd::host
