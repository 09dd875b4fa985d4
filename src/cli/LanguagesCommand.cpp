// `halverd languages`: the items of the form's language menu, as the form builds them. The
// add-user action tells them (its run module; no form is loaded).
#include "cli/CommandWorkflow.h"
#include "cli/Commands.h"
#include "core/HostText.h"

#include <cstdio>

namespace halverd::host {

namespace {

constexpr char kUsage[] =
    "usage: halverd languages\n"
    "\n"
    "Lists the languages of the add-user form's language menu, in the menu's order, one a line:\n"
    "the canonical identifier, a tab, and the language's name in the current language (LANGUAGE,\n"
    "LC_ALL, LC_MESSAGES, LANG). The line of the default language ends with a tab and \"default\".\n"
    "\n"
    "The languages come from the file named by HALVERD_LANGUAGE_LIST, by default the product's\n"
    "languages.plist; without a readable file the menu lists the preferred languages.\n";

}  // namespace

int languagesCommand(const QStringList& args) {
    if (args.size() == 1 && (args.front() == u"--help" || args.front() == u"-h"))
        return exitCode(printHelp(host::text(kUsage)));
    if (!args.isEmpty())
        return exitCode(
            usageError(QStringLiteral("languages"), host::text("unexpected argument '%1'").arg(args.front())));
    PluginLoader loader;
    Expected<std::shared_ptr<BundleAction>> made = loader.createAction(kAddUserIdentifier, std::nullopt);
    if (!made) return exitCode(fail(host::text("languages: %1").arg(made.faultText())));
    const std::shared_ptr<BundleAction>& action = *made;
    // A list file that holds no list gives the form an empty menu; the command says why.
    QString warning;
    const Array choices = action->choicesForParameter(QStringLiteral("userLanguage"), &warning).value_or(Array{});
    if (!warning.isEmpty()) printLine(stderr, host::text("halverd: languages: %1").arg(warning));
    QString out;
    for (const Value& choice : choices) {
        const Dictionary* item = choice.dictionary();
        if (!item) continue;
        out += item->value(u"identifier").toString() + u'\t' + item->value(u"title").toString();
        if (item->value(u"isDefault").boolValue()) out += QStringLiteral("\tdefault");
        out += u'\n';
    }
    if (!writeStandardOutput(out.toUtf8())) return exitCode(failStandardOutput());
    return exitCode(ExitStatus::Success);
}

}  // namespace halverd::host
