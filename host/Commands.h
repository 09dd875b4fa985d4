#pragma once
// The commands of the halverd program, one file each (host/RunCommand.cpp, host/SetCommand.cpp,
// ...), each with its help text beside it; host/main.cpp dispatches through one table.

#include "host/Options.h"
#include "host/Output.h"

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
// `halverd languages`: the language menu's items, one a line (host/LanguagesCommand.cpp).
int languagesCommand(const QStringList& args);
// `halverd edit [WORKFLOW]`: the editor window (host/EditCommand.cpp).
int editCommand(const QStringList& args);

// A place or an action's number, counted from 0; nothing for anything else.
std::optional<size_t> placeNumber(const QString& text);

// The form's rules for a string parameter that `set` writes (host/ParameterChecks.cpp), and
// for every one but the password, the characters an XML document can hold: a clear one-line
// reason when the value would be refused (the caller names the key), nothing when it is fine.
std::optional<QString> checkStringParameter(const QString& key, const QString& value);
// The form of an accepted value that is stored: a language's canonical identifier ("de-at" is
// stored as "de_AT"), every other value as it is.
QString storedStringParameter(const QString& key, const QString& value);

// The short-name suggestion for a full name, lower-cased, as leaving the form's full-name field
// gives it; nothing when there is none (host/ParameterChecks.cpp).
std::optional<QString> suggestShortName(const QString& fullName);

}  // namespace halverd::host
