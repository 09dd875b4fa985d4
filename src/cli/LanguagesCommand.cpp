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

CommandResult<void> listLanguages(const QStringList& args) {
    if (args.size() == 1 && (args.front() == u"--help" || args.front() == u"-h")) {
        if (!writeStandardOutput(host::text(kUsage).toUtf8())) return standardOutputRefusal();
        return {};
    }
    if (!args.isEmpty())
        return usageRefusal(QStringLiteral("languages"), host::text("unexpected argument '%1'").arg(args.front()));
    PluginLoader loader;
    Expected<std::shared_ptr<BundleAction>> made = loader.createAction(kAddUserIdentifier, std::nullopt);
    if (!made) return refusal(host::text("languages: %1").arg(made.faultText()));
    const std::shared_ptr<BundleAction>& action = *made;
    std::optional<BundleAction::ParameterChoices> offered = action->choicesForParameter(QStringLiteral("userLanguage"));
    if (!offered) offered.emplace();
    // A list file that holds no list gives the form an empty menu; the command says why, and
    // lists what the menu shows all the same.
    if (!offered->warning.isEmpty()) printLine(stderr, host::text("halverd: languages: %1").arg(offered->warning));
    QString out;
    for (const Value& choice : offered->choices) {
        const Dictionary* item = choice.dictionary();
        if (!item) continue;
        out += item->value(u"identifier").toString() + u'\t' + item->value(u"title").toString();
        if (item->value(u"isDefault").boolValue()) out += QStringLiteral("\tdefault");
        out += u'\n';
    }
    if (!writeStandardOutput(out.toUtf8())) return standardOutputRefusal();
    return {};
}

}  // namespace

int languagesCommand(const QStringList& args) { return exitCode(finish(listLanguages(args))); }

}  // namespace halverd::host
