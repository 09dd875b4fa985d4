#pragma once
// The commands of the halverd program, one file each (src/cli/RunCommand.cpp, src/cli/SetCommand.cpp,
// ...), each with its help text beside it; src/cli/main.cpp dispatches through one table.

#include "cli/Options.h"
#include "cli/Output.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <optional>

namespace halverd::host {

// A command that takes its options as the table parses them.
struct Command {
    const char* name;
    const char* help;  // what --help prints
    OptionRules rules;
    ExitStatus (*run)(const Options& options);
    // The command never saves its WORKFLOW: "-" may stand for standard input.
    bool readsOnly = false;
};

const Command& runCommand();
const Command& newCommand();
const Command& setCommand();
const Command& updateCommand();
const Command& showCommand();
const Command& addCommand();
const Command& removeCommand();
const Command& exportCommand();
const Command& actionsCommand();

// These two read their own arguments (those after the command's name) and make the
// application object they need themselves; they answer the exit status.
// `halverd languages`: the language menu's items, one a line (src/cli/LanguagesCommand.cpp).
int languagesCommand(const QStringList& args);
// `halverd edit [WORKFLOW]`: the editor window (src/cli/EditCommand.cpp).
int editCommand(const QStringList& args);
// Why no display can be opened, judged from the environment before any GUI object exists:
// without QT_QPA_PLATFORM, a display needs DISPLAY or WAYLAND_DISPLAY. Nothing when one may open
// (the platform plug-in can still fail then; the editor reports that as well).
std::optional<QString> displayUnavailableReason(const std::function<QByteArray(const char*)>& environment);

// A place or an action's number, counted from 0; nothing for anything else.
std::optional<size_t> placeNumber(const QString& text);

}  // namespace halverd::host
