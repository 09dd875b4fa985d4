#pragma once
// The user's preferred languages as the desktop reads them: LANGUAGE (a colon-separated list),
// then LC_ALL, LC_MESSAGES and LANG, the first of these three that is set and not empty.
// Nothing here depends on setlocale() or on the locale being generated on the machine.

#include <QByteArray>
#include <QStringList>

namespace halverd {

// Identifiers as the environment gives them, with encoding and modifier removed
// ("de_DE.UTF-8@euro" -> "de_DE"), in order, without repeats. "C" and "POSIX" stand for English
// ("en"). Never empty: with nothing set the answer is {"en"}.
QStringList preferredLanguagesFromEnvironment();

// The variables that preferredLanguagesFromEnvironment reads, as they stand now, in one value:
// equal values give equal answers, so a caller may keep what it derived from the languages for as
// long as this stays the same.
QByteArray languageEnvironment();

}  // namespace halverd
