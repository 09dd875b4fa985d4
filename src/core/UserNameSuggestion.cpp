/*
 * Derives a short user name from a full name: the text is turned into ASCII Latin letters,
 * lowercased, then filtered and cut at kMaxUnixNameLength. A result that is empty or starts with a
 * digit or hyphen gives none.
 */
#include "core/UserNameSuggestion.h"

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <memory>

namespace halverd {

namespace {

// Made once: building a transliterator compiles its rules.
const icu::Transliterator* toAsciiLatin() {
    static const std::unique_ptr<icu::Transliterator> transliterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> t(
            icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
        // A failed build is kept as null for the life of the process, so each later call gives
        // none as well.
        if (U_FAILURE(status)) t.reset();
        return t;
    }();
    return transliterator.get();
}

bool isShortNameCharacter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
}

}  // namespace

std::optional<QString> suggestUnixNameUsingString(const QString& fullName) {
    const icu::Transliterator* transliterator = toAsciiLatin();
    if (!transliterator) return std::nullopt;
    icu::UnicodeString text(reinterpret_cast<const UChar*>(fullName.utf16()), int32_t(fullName.size()));
    transliterator->transliterate(text);
    text.toLower(icu::Locale::getRoot());

    QString name;
    for (int32_t i = 0; i < text.length() && name.size() < kMaxUnixNameLength; ++i) {
        char16_t c = text.charAt(i);
        if (isShortNameCharacter(c)) name += QChar(c);
    }
    if (name.isEmpty()) return std::nullopt;
    // "3 Anna" becomes "3anna" and is refused, not shortened to "anna".
    const QChar first = name.front();
    if (!(first.unicode() >= u'a' && first.unicode() <= u'z') && first != u'_') return std::nullopt;
    return name;
}

}  // namespace halverd
