/*
 * Builds the length and character rules for full, computer and short names, and tests a text
 * against one, length first.
 */
#include "actions/AddUser/run/QIMTextRule.h"

namespace halverd {

namespace {
constexpr char16_t kUnixNameLetters[] = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char16_t kUnixNameDigitsAndMarks[] = u"0123456789_-";
constexpr int64_t kComputerNameMaxLength = 63;
constexpr int64_t kUnixNameMaxLength = 255;
}  // namespace

bool QIMTextRule::accepts(const QString& text) const {
    // The limit is inclusive and counts UTF-16 units: 63 pass a computer name, 64 fail, and a
    // surrogate pair uses two.
    if (int64_t(text.size()) > maxLength) return false;
    // Must precede the null test: fullName() and computerName() hold no set and would otherwise
    // accept only empty text.
    if (!enforcesCharacterSet) return true;
    // Every code unit must belong to the set, line feeds included.
    if (!characterSet) return text.isEmpty();
    return characterSet->containsAllCharactersOf(text);
}

QIMTextRule QIMTextRule::fullName() { return {kFullNameMaxLength, nullptr, false}; }

QIMTextRule QIMTextRule::computerName() { return {kComputerNameMaxLength, nullptr, false}; }

QIMTextRule QIMTextRule::unixName() {
    auto set = std::make_shared<CharacterSet>(CharacterSet::characterSetWithCharactersInString(kUnixNameLetters));
    set->addCharactersInString(kUnixNameDigitsAndMarks);
    // Copies of the rule share this set, const from here on.
    return {kUnixNameMaxLength, std::move(set), true};
}

}  // namespace halverd
