#pragma once
// A set of UTF-16 code units, as text fields and formatters test characters against.
// A value type: copies are independent.

#include <QString>
#include <QStringView>

#include <bitset>
#include <memory>
#include <optional>

namespace halverd {

class CharacterSet {
public:
    CharacterSet() = default;
    // The set of the code units of the text.
    static CharacterSet characterSetWithCharactersInString(QStringView characters);

    void addCharactersInString(QStringView characters);
    void removeCharactersInString(QStringView characters);
    bool characterIsMember(char16_t unit) const { return units_.test(unit); }
    // Every code unit of the text belongs to the set (true for the empty text).
    bool containsAllCharactersOf(QStringView text) const;
    // The index of the first code unit of the text that belongs to the set, if there is one.
    std::optional<qsizetype> indexOfFirstCharacterIn(QStringView text) const;

    // The complement: every code unit that is not in this set.
    CharacterSet invertedSet() const;
    bool isEmpty() const { return units_.none(); }
    size_t count() const { return units_.count(); }

    friend bool operator==(const CharacterSet&, const CharacterSet&) = default;

private:
    std::bitset<0x10000> units_;
};

// How the character at `at` of a text shows in a message: itself in quotes with its code point
// when it is printable, "a space (U+0020)" for a space, and its code point alone otherwise. A
// character outside the basic plane is one character, not two halves.
QString describeCharacterAt(const QString& text, qsizetype at);

}  // namespace halverd
