#pragma once

#include "support/platform/Value.h"

#include <QString>

#include <cstddef>

namespace halverd::host {

// Parses the command line and runs the command; answers the exit status.
int main(int argc, char** argv);

// Replaces every string parameter that is a whole variable reference $(NAME) with the
// environment variable NAME, as `run --env` does: a name from the environment follows the
// form's rules, and a password so given is stored encrypted. On an unset variable (or an empty
// password, or a name the rules refuse): false, with one line naming the workflow at `path`,
// action `index`, the parameter and the variable in `error`; `parameters` may then be changed in
// part.
bool substituteEnvironment(Dictionary& parameters, const QString& path, size_t index, QString* error);

}  // namespace halverd::host
