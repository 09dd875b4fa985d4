#pragma once
// The language menu without widgets: what the form's language pop-up lists, for the form
// (QIMAddUser::buildLanguagesMenu) and for the command line (`halverd languages`) alike.

#include "core/LocaleServices.h"
#include "core/Value.h"

#include <QString>

#include <optional>
#include <vector>

namespace halverd {

// The setting that names the language list file.
inline constexpr char kLanguageListVariable[] = "HALVERD_LANGUAGE_LIST";

// The language list file: HALVERD_LANGUAGE_LIST when it is set and not empty; otherwise the
// product's installed languages.plist, or the build tree's copy when it is not installed.
QString languageListFilePath();

// The identifiers listed in the file, as its root holds them: the user's preferred languages
// when the file cannot be read (missing, a folder, no permission); none when its contents cannot
// be read or are no property list (XML or binary).
std::optional<Value> languageIdentifiersFromFile(const QString& path);

struct LanguageMenuEntry {
    QString title;       // the language's name in the locale's language
    QString identifier;  // its canonical identifier
};

// The entry of one language identifier: its canonical form and its name in the locale's language;
// none for an identifier the locale has no name for. What the menu lists, what `halverd set`
// accepts as "userLanguage", and how the form shows a stored language that the list leaves out
// all come from here.
std::optional<LanguageMenuEntry> languageMenuEntry(const QString& identifier, const Locale& locale);

// One entry for each element of `identifiers` that names a language the locale has a name for,
// in order; repeats stay. Anything but an array of strings gives no entries.
std::vector<LanguageMenuEntry> languageMenuEntries(const std::optional<Value>& identifiers, const Locale& locale);

// The canonical form of the user's most preferred language; none without preferred languages.
std::optional<QString> defaultLanguageIdentifier();

// The identifiers the menu's default item is looked for by, best first: each preferred language
// followed by the ones it falls back to, less its region and then its script ("de_DE" -> "de",
// "sr_Latn_RS" -> "sr_Latn" -> "sr"), as gettext falls back from a locale to its language.
QStringList defaultLanguageCandidates();

// The place of the default item among the identifiers (the first item of the best candidate),
// or none when no candidate is listed.
std::optional<size_t> defaultLanguageIndex(const QStringList& identifiers);

}  // namespace halverd
