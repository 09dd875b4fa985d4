// The action's language menu: the languages of the language list file by their names in the
// user's current language, each carrying its canonical identifier.
#include "actions/AddUser/run/QIMAddUserLanguage.h"

#include "actions/AddUser/run/QIMAddUser.h"
#include "core/InstallPaths.h"
#include "core/FileManager.h"
#include "core/PropertyList.h"

#include <QFileInfo>

#include <cstdlib>

namespace halverd {

QString languageListFilePath() {
    // An unset variable gives a null string, which counts as empty here and falls through to the
    // installed list.
    if (QString configured = QString::fromLocal8Bit(std::getenv(kLanguageListVariable)); !configured.isEmpty())
        return configured;
    return paths::dataDirectory() + QStringLiteral("/languages.plist");
}

std::optional<Value> languageIdentifiersFromFile(const QString& path) {
    if (!FileManager::isReadableFileAtPath(path)) {
        Array preferred;
        for (const QString& language : LocaleServices::preferredLanguages()) preferred.emplace_back(language);
        return Value(std::move(preferred));
    }
    std::optional<QByteArray> contents = FileManager::contentsAtPath(path);
    // A file that passed the readability check can still fail here; that gives none, not the
    // preferred languages.
    if (!contents) return std::nullopt;
    Expected<Value> value = propertyListFromData(*contents);
    if (!value) return std::nullopt;
    // The root is returned whatever its type, so callers must check that it is an array.
    return std::move(*value);
}

std::vector<LanguageMenuEntry> languageMenuEntries(const std::optional<Value>& identifiers, const Locale& locale) {
    std::vector<LanguageMenuEntry> entries;
    const Array* list = identifiers ? identifiers->array() : nullptr;
    if (!list) return entries;
    for (const Value& element : *list) {
        const std::optional<QString> identifier = element.string();
        // An element that is not text is skipped without ending the list, so an entry's place can
        // differ from its element's place in the file.
        if (!identifier) continue;
        if (std::optional<LanguageMenuEntry> entry = languageMenuEntry(*identifier, locale))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

std::optional<LanguageMenuEntry> languageMenuEntry(const QString& identifier, const Locale& locale) {
    // The name is looked up by the canonical form, and that same form is stored, so title and
    // identifier describe one language.
    QString canonical = LocaleServices::canonicalLocaleIdentifierFromString(identifier);
    std::optional<QString> name = locale.displayNameForKey(LocaleKey::Identifier, canonical);
    if (!name) return std::nullopt;
    return LanguageMenuEntry{std::move(*name), std::move(canonical)};
}

std::optional<QString> defaultLanguageIdentifier() {
    QStringList preferred = LocaleServices::preferredLanguages();
    if (preferred.isEmpty()) return std::nullopt;
    return LocaleServices::canonicalLocaleIdentifierFromString(preferred.front());
}

QStringList defaultLanguageCandidates() {
    QStringList candidates;
    // Each language is a copy because the inner loop shortens it. Preferred "en_US", "en_GB" give
    // "en_US", "en", "en_GB": the second "en" is already listed and is not added again.
    for (QString language : LocaleServices::preferredLanguages()) {
        for (;;) {
            if (!candidates.contains(language)) candidates.append(language);
            const qsizetype end = language.lastIndexOf(u'_');
            // Stops when no underscore is left (-1), or when it comes first (0), where cutting
            // would leave an empty candidate.
            if (end <= 0) break;
            language.truncate(end);
        }
    }
    return candidates;
}

std::optional<size_t> defaultLanguageIndex(const QStringList& identifiers) {
    // Candidates form the outer loop, so the user's preference outranks menu order. With "de_DE"
    // preferred and the menu "en", "de", the first candidate finds nothing and "de" gives 1. The
    // match is exact, so pass the identifiers of the menu entries, in menu order.
    for (const QString& candidate : defaultLanguageCandidates())
        if (const qsizetype at = identifiers.indexOf(candidate); at >= 0) return size_t(at);
    return std::nullopt;
}

std::optional<Value> QIMAddUser::languagesFromFile(const QString& path) { return languageIdentifiersFromFile(path); }

std::optional<QString> QIMAddUser::defaultLanguageID() { return defaultLanguageIdentifier(); }

}  // namespace halverd
