#pragma once
// Locale services on ICU: the user's preferred languages, canonical locale identifiers, the
// user's current locale and the names of languages in a locale's own language.
//
// Canonical identifiers are ICU's canonical locale names: language in lower case, script in
// title case, region in upper case, joined by underscores ("de_DE", "zh_Hans", "pt_BR",
// "sr_Latn_RS"). Hyphens and underscores are both understood on input, and deprecated codes
// are replaced ("iw" -> "he").

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace halverd {

// What a display name names.
enum class LocaleKey { Identifier };

class Locale {
public:
    // The locale of the identifier, in its canonical form.
    explicit Locale(const QString& identifier);
    ~Locale();
    Locale(const Locale&);
    Locale& operator=(const Locale&);

    const QString& localeIdentifier() const { return identifier_; }

    // The name of `value` in this locale's language, capitalized as a menu item shows it
    // ("Deutsch", "Portugiesisch (Brasilien)" in German); none when the locale data has no name
    // for it (an unknown or empty identifier).
    std::optional<QString> displayNameForKey(LocaleKey key, const QString& value) const;

private:
    struct Names;
    QString identifier_;
    std::shared_ptr<const Names> names_;
};

namespace LocaleServices {

// The user's preferred languages, most preferred first, in canonical form and without repeats,
// as the desktop's environment gives them (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG; "C" and
// "POSIX" stand for "en"). Identifiers that name no locale are left out.
QStringList preferredLanguages();

// The canonical form of a locale identifier; "" for a text that is no identifier.
QString canonicalLocaleIdentifierFromString(const QString& string);

// The user's current locale: the first preferred language ("en" without one). The environment is
// read afresh at every call, so a change of the user's language shows the next time.
Locale autoupdatingCurrentLocale();

}  // namespace LocaleServices

// The UTF-8 locale name of a language identifier, completed with its likely region:
// "de" -> "de_DE.UTF-8", "zh_Hans" -> "zh_CN.UTF-8", "pt-BR" -> "pt_BR.UTF-8". A language whose
// likely region is no country gives the language alone ("eo.UTF-8"); an empty or malformed
// identifier gives nothing.
std::optional<QString> localeNameForLanguage(const QString& identifier);

}  // namespace halverd
