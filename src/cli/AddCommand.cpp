// `halverd add`: an action of a plug-in added to a workflow, without editing its XML.
#include "cli/CommandWorkflow.h"
#include "cli/Commands.h"
#include "core/HostText.h"

namespace halverd::host {

namespace {

const char kAddHelp[] =
    "usage: halverd add WORKFLOW BUNDLE-ID [--at N]\n"
    "\n"
    "Adds an action of the plug-in BUNDLE-ID (see 'halverd actions') with its first parameter\n"
    "values, at the end of the workflow or before action N, and saves the workflow.\n"
    "\n"
    "  --at N             the new action's place, counted from 0 (default: after the last)\n";

CommandResult<void> addAction(const Options& options) {
    const QString command = QStringLiteral("add");
    if (options.positional.size() != 2) return usageRefusal(command, host::text("expected WORKFLOW and BUNDLE-ID"));
    const QString identifier = options.positional[1];
    // Stays empty without --at, which later means the end of the workflow; a given value that
    // placeNumber cannot read is refused here, before the workflow is opened.
    std::optional<size_t> at;
    if (auto given = options.value(u"at")) {
        at = placeNumber(*given);
        if (!at) return usageRefusal(command, host::text("--at expects a number from 0, not '%1'").arg(*given));
    }
    // The edit runs inside this call, so it may capture the locals by reference. A Fault from it
    // ends changeWorkflow before the save.
    return changeWorkflow(
        options.positional[0], [&](WorkflowDocument& document, PluginLoader& loader) -> Expected<void> {
            if (!loader.bundleWithIdentifier(identifier))
                return Fault{
                    host::text("add: no action plug-in '%1' was found (see 'halverd actions')").arg(identifier)};
            const size_t count = document.actionCount();
            // A place equal to the count is allowed and means the end: with 2 actions, --at 2
            // appends and --at 3 is refused.
            if (at && *at > count)
                return Fault{host::plural("add: --at %2 is past the end (the workflow has 1 action)",
                                          "add: --at %2 is past the end (the workflow has %1 actions)", qint64(count))
                                 .arg(*at)};
            // The action is made only to obtain its first parameter values; the document receives
            // those and the identifier, not the object.
            Expected<std::shared_ptr<BundleAction>> action = loader.createAction(identifier, std::nullopt);
            // Both texts go into one arg call, so a percent sign and digit inside the identifier
            // are not taken for a placeholder.
            if (!action) return Fault{host::text("add: %1: %2").arg(identifier, action.faultText())};
            document.insertAction(at.value_or(count), identifier, (*action)->parameters());
            return {};
        });
}

ExitStatus run(const Options& options) { return finish(addAction(options)); }

}  // namespace

const Command& addCommand() {
    static const Command command{"add", kAddHelp, {{"at"}, {}, {}}, run};
    return command;
}

}  // namespace halverd::host
