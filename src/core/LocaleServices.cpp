/*
 * Turns language identifiers into canonical ICU names, display names and locale names such as
 * "de_DE.UTF-8". Preferred languages and Locale objects share one canonical form, so different
 * spellings of a language compare equal. A Locale loads its display names once, when it is built,
 * and later lookups only read them. The conversion to a locale name stands apart and uses ICU's C
 * functions on fixed buffers.
 */
#include "core/LocaleServices.h"

#include "core/PreferredLanguages.h"

#include <unicode/locdspnm.h>
#include <unicode/locid.h>
#include <unicode/uloc.h>

namespace halverd {

namespace {

icu::Locale canonicalIcuLocale(const QString& identifier) {
    return icu::Locale::createCanonical(identifier.trimmed().toUtf8().constData());
}

}  // namespace

// Copies of a Locale share this object, so copying one does not load the ICU names again.
struct Locale::Names {
    std::unique_ptr<icu::LocaleDisplayNames> names;
};

Locale::Locale(const QString& identifier)
    : identifier_(LocaleServices::canonicalLocaleIdentifierFromString(identifier)) {
    // No substitution: ICU answers an empty name, not the code itself, when it has none.
    UDisplayContext contexts[] = {UDISPCTX_STANDARD_NAMES, UDISPCTX_CAPITALIZATION_FOR_UI_LIST_OR_MENU,
                                  UDISPCTX_NO_SUBSTITUTE};
    auto names = std::make_shared<Names>();
    names->names.reset(icu::LocaleDisplayNames::createInstance(icu::Locale(identifier_.toUtf8().constData()), contexts,
                                                               int32_t(std::size(contexts))));
    names_ = std::move(names);
}

Locale::~Locale() = default;
Locale::Locale(const Locale&) = default;
Locale& Locale::operator=(const Locale&) = default;

std::optional<QString> Locale::displayNameForKey(LocaleKey key, const QString& value) const {
    if (key != LocaleKey::Identifier || !names_->names) return std::nullopt;
    icu::Locale locale = canonicalIcuLocale(value);
    // A blank value gives ICU's root locale, which is not bogus but has an empty name, so both are
    // tested.
    if (locale.isBogus() || *locale.getName() == '\0') return std::nullopt;
    icu::UnicodeString name;
    names_->names->localeDisplayName(locale, name);
    if (name.isBogus() || name.isEmpty()) return std::nullopt;
    QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(name.getBuffer()), name.length());
    // A name that only repeats the code is no name.
    if (text == QString::fromUtf8(locale.getName())) return std::nullopt;
    return text;
}

namespace LocaleServices {

QStringList preferredLanguages() {
    QStringList result;
    for (const QString& language : preferredLanguagesFromEnvironment()) {
        QString canonical = canonicalLocaleIdentifierFromString(language);
        // "de-DE" and "de_DE" both become "de_DE" and are kept once, at the place of the first, so
        // the order of preference stays.
        if (!canonical.isEmpty() && !result.contains(canonical)) result += canonical;
    }
    return result;
}

QString canonicalLocaleIdentifierFromString(const QString& string) {
    icu::Locale locale = canonicalIcuLocale(string);
    // The root locale's name is empty too, so a caller that skips empty results drops both cases.
    if (locale.isBogus()) return QString();
    return QString::fromUtf8(locale.getName());
}

Locale autoupdatingCurrentLocale() {
    QStringList languages = preferredLanguages();
    return Locale(languages.isEmpty() ? QStringLiteral("en") : languages.front());
}

}  // namespace LocaleServices

std::optional<QString> localeNameForLanguage(const QString& identifier) {
    if (identifier.trimmed().isEmpty()) return std::nullopt;
    const QByteArray given = identifier.trimmed().toUtf8();
    UErrorCode status = U_ZERO_ERROR;
    char canonical[ULOC_FULLNAME_CAPACITY];
    // The identifier is first read as a language tag, which needs hyphens. The replacement works
    // on a copy, because the fallback below needs the spelling as given.
    uloc_forLanguageTag(QByteArray(given).replace('_', '-').constData(), canonical, int(sizeof canonical), nullptr,
                        &status);
    if (U_FAILURE(status) || canonical[0] == '\0') {
        status = U_ZERO_ERROR;
        uloc_canonicalize(given.constData(), canonical, int(sizeof canonical), &status);
        if (U_FAILURE(status)) return std::nullopt;
    }
    char likely[ULOC_FULLNAME_CAPACITY];
    status = U_ZERO_ERROR;
    // Fills in a missing region: "de" becomes "de_Latn_DE" and ends as "de_DE.UTF-8". The script
    // is filled in too but not carried into the result.
    uloc_addLikelySubtags(canonical, likely, int(sizeof likely), &status);
    if (U_FAILURE(status)) return std::nullopt;
    char language[ULOC_LANG_CAPACITY];
    char country[ULOC_COUNTRY_CAPACITY];
    status = U_ZERO_ERROR;
    uloc_getLanguage(likely, language, int(sizeof language), &status);
    // ICU functions do nothing when the status already holds a failure, so the one check below
    // covers both calls.
    uloc_getCountry(likely, country, int(sizeof country), &status);
    if (U_FAILURE(status) || language[0] == '\0') return std::nullopt;
    QString name = QString::fromLatin1(language);
    // "es-419" has a region of three digits, so the result is "es.UTF-8".
    const QString region = QString::fromLatin1(country);
    // A region of digits ("001", the world) is no country of a locale name.
    if (region.size() == 2 && region[0].isLetter()) name += u'_' + region;
    return name + QStringLiteral(".UTF-8");
}

}  // namespace halverd
