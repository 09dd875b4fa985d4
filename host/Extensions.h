#pragma once
// Commands and checks of the command line that live beside the core commands (host/Commands.cpp).

#include <QString>
#include <QStringList>

#include <optional>

namespace halverd::host {

// `halverd languages`: the language menu's items, one a line (host/LanguagesCommand.cpp).
// `args` are the arguments after the command's name.
int languagesCommand(const QStringList& args);

// `halverd edit [WORKFLOW]`: the editor window (host/EditCommand.cpp).
int editCommand(const QStringList& args);

// The form's rules for a string parameter that `set` writes (host/ParameterChecks.cpp), and
// for every one but the password, the characters an XML document can hold: a clear one-line
// reason when the value would be refused (the caller names the key), nothing when it is fine.
std::optional<QString> checkStringParameter(const QString& key, const QString& value);

// The short-name suggestion for a full name, lower-cased, as leaving the form's full-name field
// gives it; nothing when there is none (host/ParameterChecks.cpp).
std::optional<QString> suggestShortName(const QString& fullName);

}  // namespace halverd::host
