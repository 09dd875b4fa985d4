#pragma once
// Reading a password from standard input: a prompt without echo when standard input is a
// terminal (asked twice, the two must agree), otherwise everything it gives, less one line end.
// An empty password is refused: `set --unset password` stores that one on purpose.

#include "core/Expected.h"

#include <QString>

#include <optional>

namespace halverd::host {

// The password, or a one-line fault when none could be read.
Expected<QString> readPasswordFromStandardInput();

}  // namespace halverd::host
