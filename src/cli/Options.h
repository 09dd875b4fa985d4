#pragma once
// The command line's options: "--name VALUE" or "--name=VALUE" for options with a value, "--name"
// for flags, "--help" or "-h" for help, "--" ending the options, a lone "-" (standard input or
// output) and everything else positional. Other short options ("-o") are unknown options.

#include "core/Expected.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace halverd::host {

struct OptionRules {
    std::vector<const char*> valued;      // options that take a value
    std::vector<const char*> flags;       // options without a value
    std::vector<const char*> repeatable;  // valued options that may be given more than once
};

struct Options {
    QStringList positional;
    std::vector<std::pair<QString, QString>> valued;  // in the order given
    QStringList flags;
    bool help = false;

    std::optional<QString> value(QStringView name) const;
    QStringList values(QStringView name) const;
    bool flag(QStringView name) const { return flags.contains(name); }
};

// The options of a command, or a one-line fault for an unknown option, a missing value or a
// single option given twice.
Expected<Options> parseOptions(const QStringList& args, const OptionRules& rules);

}  // namespace halverd::host
