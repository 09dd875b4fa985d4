/*
 * Sorts a command's arguments into positional values, flags and valued options in one pass from
 * left to right, and looks the valued ones up again. Option names are checked against the
 * command's OptionRules, and the first argument that breaks them ends the pass with a fault. A
 * request for help is only noted, so a bad argument after it is still refused.
 */
#include "cli/Options.h"
#include "core/HostText.h"

#include <algorithm>

namespace halverd::host {

namespace {
bool listed(const std::vector<const char*>& names, QStringView name) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == QLatin1String(n); });
}
}  // namespace

std::optional<QString> Options::value(QStringView name) const {
    // Searches from the end, so the last value of a repeated option wins; values() keeps them all
    // in the order given.
    for (auto it = valued.rbegin(); it != valued.rend(); ++it)
        if (it->first == name) return it->second;
    return std::nullopt;
}

QStringList Options::values(QStringView name) const {
    QStringList all;
    for (const auto& [n, v] : valued)
        if (n == name) all.append(v);
    return all;
}

Expected<Options> parseOptions(const QStringList& args, const OptionRules& rules) {
    Options options;
    auto refuse = [](const QString& why) { return Fault{why}; };
    bool optionsEnded = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        // "-h" asks for help as "--help" does, as the top level and every command take it.
        if (!optionsEnded && arg == u"-h") {
            options.help = true;
            continue;
        }
        if (!optionsEnded && arg.size() > 1 && arg.startsWith(u'-') && !arg.startsWith(u"--"))
            return refuse(host::text("unknown option %1 (options are spelt out: --NAME; '--' ends them)").arg(arg));
        if (optionsEnded || !arg.startsWith(u"--")) {
            // A lone "-" (standard input or output) is a value, never an option.
            options.positional.append(arg);
            continue;
        }
        if (arg == u"--") {
            optionsEnded = true;
            continue;
        }
        QString name = arg.mid(2);
        std::optional<QString> inlineValue;
        // Splits at the first '=' only: "--set=a=b" gives the name "set" and the value "a=b",
        // while "--set=" gives an empty value that still counts as given.
        if (qsizetype eq = name.indexOf(u'='); eq >= 0) {
            inlineValue = name.mid(eq + 1);
            name.truncate(eq);
        }
        if (name == u"help") {
            options.help = true;
            continue;
        }
        if (listed(rules.flags, name)) {
            if (inlineValue) return refuse(host::text("--%1 takes no value").arg(name));
            if (!options.flags.contains(name)) options.flags.append(name);
            continue;
        }
        if (!listed(rules.valued, name)) return refuse(host::text("unknown option --%1").arg(name));
        QString value;
        if (inlineValue) {
            value = *inlineValue;
        } else {
            if (i + 1 >= args.size()) return refuse(host::text("--%1 needs a value").arg(name));
            // Takes the next argument whatever it looks like, even one starting with "--", and
            // steps past it so that the loop does not parse it again.
            value = args[++i];
        }
        // Looked up before the new pair is added, so a hit means an earlier one.
        if (!listed(rules.repeatable, name) && options.value(name))
            return refuse(host::text("--%1 is given more than once").arg(name));
        options.valued.emplace_back(name, value);
    }
    return options;
}

}  // namespace halverd::host
