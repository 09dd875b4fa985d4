// `halverd add` and `halverd remove`: a workflow of several actions without editing its XML.
#include "host/Extensions.h"
#include "host/Options.h"

#include "support/host/PluginLoader.h"
#include "support/host/WorkflowDocument.h"

namespace halverd::host {

// Adds an action to a workflow or removes one, each as an edit callback handed to changeWorkflow,
// which loads the document, runs the callback, makes the actions again and saves. Both commands
// check their arguments before the workflow is opened; what depends on its action count is checked
// inside the callback. A callback that returns a text refuses the edit, and nothing is saved.
const char kAddHelp[] =
    "usage: halverd add WORKFLOW BUNDLE-ID [--at N]\n"
    "\n"
    "Adds an action of the plug-in BUNDLE-ID (see 'halverd actions') with its first parameter\n"
    "values, at the end of the workflow or before action N, and saves the workflow.\n"
    "\n"
    "  --at N             the new action's place, counted from 0 (default: after the last)\n";

const char kRemoveHelp[] =
    "usage: halverd remove WORKFLOW N\n"
    "\n"
    "Removes action N (counted from 0; 'halverd show' lists them) and saves the workflow.\n";

namespace {

// A place counted from 0, or none for anything else.
std::optional<size_t> placeNumber(const QString& text) {
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok);
    // toLongLong answers 0 for text it cannot parse, so only `ok` tells "x" from "0". The sign is
    // tested before the cast, since -1 would become the largest size_t.
    if (!ok || n < 0) return std::nullopt;
    return size_t(n);
}

}  // namespace

int addCommand(const Options& options) {
    const QString command = QStringLiteral("add");
    if (options.positional.size() != 2) return failWithUsage(command, QStringLiteral("expected WORKFLOW and BUNDLE-ID"));
    const QString identifier = options.positional[1];
    std::optional<size_t> at;
    if (auto given = options.value(u"at")) {
        at = placeNumber(*given);
        if (!at) return failWithUsage(command, QStringLiteral("--at expects a number from 0, not '%1'").arg(*given));
    }
    return changeWorkflow(options.positional[0], [&](WorkflowDocument& document, PluginLoader& loader) -> std::optional<QString> {
        if (!loader.bundleWithIdentifier(identifier))
            return QStringLiteral("add: no action plug-in '%1' was found (see 'halverd actions')").arg(identifier);
        const size_t count = document.actionCount();
        // The count itself is allowed and appends: with 3 actions, 0 to 3 pass and 4 is refused.
        if (at && *at > count)
            return QStringLiteral("add: --at %1 is past the end (the workflow has %2 actions)").arg(*at).arg(count);
        QString why;
        // This action only supplies the parameters to insert; changeWorkflow makes the workflow's
        // own actions from the edited document.
        std::shared_ptr<BundleAction> action = loader.createAction(identifier, std::nullopt, &why);
        if (!action) return QStringLiteral("add: %1: %2").arg(identifier, why);
        document.insertAction(at.value_or(count), identifier, action->parameters());
        return std::nullopt;
    });
}

int removeCommand(const Options& options) {
    const QString command = QStringLiteral("remove");
    if (options.positional.size() != 2) return failWithUsage(command, QStringLiteral("expected WORKFLOW and N"));
    const std::optional<size_t> index = placeNumber(options.positional[1]);
    if (!index)
        return failWithUsage(command, QStringLiteral("N must be a number from 0, not '%1'").arg(options.positional[1]));
    return changeWorkflow(options.positional[0], [&](WorkflowDocument& document, PluginLoader&) -> std::optional<QString> {
        // Here the count itself is out of range: with 3 actions, 2 is the last that can go, and an
        // empty workflow refuses every N.
        if (*index >= document.actionCount())
            return QStringLiteral("remove: there is no action %1 (the workflow has %2)").arg(*index).arg(document.actionCount());
        document.removeAction(*index);
        return std::nullopt;
    });
}

}  // namespace halverd::host
