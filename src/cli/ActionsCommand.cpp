// `halverd actions`: the action plug-ins found.
#include "cli/Commands.h"
#include "core/PluginLoader.h"
#include "core/HostText.h"

namespace halverd::host {

namespace {

const char kActionsHelp[] =
    "usage: halverd actions\n"
    "\n"
    "Lists the action plug-ins found: bundle identifier, name and folder, separated by tabs.\n"
    "The folders searched are HALVERD_PLUGIN_PATH's or, without it, the plug-in folder of the\n"
    "installation the program runs from (../lib/halverd/plugins beside its bin folder; the build\n"
    "tree's when it runs from the build tree).\n";

// Gathers the lines in one buffer and writes them once, so a failed write gives a single refusal.
// When no plug-in is found the buffer stays empty and the write is still made.
CommandResult<void> listActions(const Options& options) {
    if (!options.positional.empty()) return usageRefusal(QStringLiteral("actions"), host::text("takes no arguments"));
    PluginLoader loader;
    QByteArray out;
    for (const auto& bundle : loader.bundles()) {
        // The fields are joined as text and turned into UTF-8 together, since the buffer holds
        // bytes.
        out += (bundle->bundleIdentifier() + u'\t' + bundle->localizedName() + u'\t' + bundle->bundlePath() + u'\n')
                   .toUtf8();
    }
    if (!writeStandardOutput(out)) return standardOutputRefusal();
    return {};
}

ExitStatus run(const Options& options) { return finish(listActions(options)); }

}  // namespace

const Command& actionsCommand() {
    // Built at the first call and kept until the program ends, so the reference handed out stays
    // valid.
    static const Command command{"actions", kActionsHelp, {{}, {}, {}}, run};
    return command;
}

}  // namespace halverd::host
