#pragma once
// The user's preferred languages as the desktop reads them: LANGUAGE (a colon-separated list),
// then LC_ALL, LC_MESSAGES and LANG, the first of these three that is set and not empty.
// Nothing here depends on setlocale() or on the locale being generated on the machine.

#include <QStringList>

namespace halverd {

// Identifiers as the environment gives them, with encoding and modifier removed
// ("de_DE.UTF-8@euro" -> "de_DE"), in order, without repeats. "C" and "POSIX" stand for English
// ("en"). Never empty: with nothing set the answer is {"en"}.
QStringList preferredLanguagesFromEnvironment();

}  // namespace halverd
