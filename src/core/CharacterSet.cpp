/*
 * Keeps a set as one bit for each of the 65536 UTF-16 code units, so that a membership test is a
 * single bit lookup, and words a single character for use in messages.
 */
#include "core/CharacterSet.h"
#include "core/HostText.h"

namespace halverd {

CharacterSet CharacterSet::characterSetWithCharactersInString(QStringView characters) {
    CharacterSet set;
    set.addCharactersInString(characters);
    return set;
}

void CharacterSet::addCharactersInString(QStringView characters) {
    // Works by code unit: a character outside the basic plane enters as its two surrogates, each
    // of which is then a member by itself.
    for (QChar c : characters) units_.set(c.unicode());
}

void CharacterSet::removeCharactersInString(QStringView characters) {
    for (QChar c : characters) units_.reset(c.unicode());
}

bool CharacterSet::containsAllCharactersOf(QStringView text) const {
    for (QChar c : text)
        if (!characterIsMember(c.unicode())) return false;
    return true;
}

std::optional<qsizetype> CharacterSet::indexOfFirstCharacterIn(QStringView text) const {
    for (qsizetype i = 0; i < text.size(); ++i)
        if (characterIsMember(text[i].unicode())) return i;
    return std::nullopt;
}

CharacterSet CharacterSet::invertedSet() const {
    CharacterSet inverted;
    inverted.units_ = ~units_;
    return inverted;
}

QString describeCharacterAt(const QString& text, qsizetype at) {
    char32_t c = text[at].unicode();
    QString character = text.mid(at, 1);
    // A pair is joined into one code point: D83D followed by DE00 gives U+1F600. A surrogate
    // without its partner stays as it is and shows as its code alone.
    if (text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
        c = QChar::surrogateToUcs4(text[at], text[at + 1]);
        character = text.mid(at, 2);
    }
    // At least four digits, padded with zeros: a tab gives U+0009.
    const QString code = QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
    if (c == U' ') return host::text("a space (U+0020)");
    if (QChar::isPrint(c) && !QChar::isSpace(c)) return host::text("\"%1\" (%2)").arg(character, code);
    return code;
}

}  // namespace halverd
