/*
 * Tests text against a set of UTF-16 code units, in which a character beyond U+FFFF counts as two
 * separate surrogate members.
 */
#include "support/platform/CharacterSet.h"

namespace halverd {

CharacterSet CharacterSet::characterSetWithCharactersInString(QStringView characters) {
    CharacterSet set;
    set.addCharactersInString(characters);
    return set;
}

void CharacterSet::addCharactersInString(QStringView characters) {
    for (QChar c : characters) units_.set(c.unicode());
}

void CharacterSet::removeCharactersInString(QStringView characters) {
    for (QChar c : characters) units_.reset(c.unicode());
}

bool CharacterSet::containsAllCharactersOf(QStringView text) const {
    for (QChar c : text)
        if (!characterIsMember(c.unicode())) return false;
    // Empty text gets here at once, so every set, even an empty one, contains all of its
    // characters.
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

}  // namespace halverd
