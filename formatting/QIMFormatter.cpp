/*
 * Checks text while it is being edited, against a length limit and, for some formatters, a set of
 * permitted characters. The factories fix the limit and whether a set is enforced; the edit check
 * then reads both, length first. Conversion between text and values applies neither rule, so only
 * the edit check refuses anything.
 */
#include "formatting/QIMFormatter.h"

#include "support/toolkit/Beep.h"

namespace halverd {

namespace {
constexpr char16_t kUnixNameLetters[] = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char16_t kUnixNameDigitsAndMarks[] = u"0123456789_-";
constexpr int64_t kComputerNameMaxLength = 63;
constexpr int64_t kUnixNameMaxLength = 255;
}  // namespace

QIMFormatter::QIMFormatter(std::shared_ptr<const CharacterSet> characterSet, int64_t maxLength, bool hasCharacterSet)
    : _maxLength(maxLength), _characterSet(std::move(characterSet)), _hasCharacterSet(hasCharacterSet) {}

QIMFormatter::~QIMFormatter() = default;

std::shared_ptr<QIMFormatter> QIMFormatter::initWithMaxLength(int64_t maxLength) {
    // The false flag makes the null set mean "length only"; with true, a null set would refuse all
    // non-empty text.
    return std::shared_ptr<QIMFormatter>(new QIMFormatter(nullptr, maxLength, false));
}

std::shared_ptr<QIMFormatter> QIMFormatter::initWithCharacterSet(std::shared_ptr<const CharacterSet> characterSet,
                                                                 int64_t withMaxLength) {
    return std::shared_ptr<QIMFormatter>(new QIMFormatter(std::move(characterSet), withMaxLength, true));
}

std::shared_ptr<QIMFormatter> QIMFormatter::maxLengthFormatter(int64_t maxLength) {
    return initWithMaxLength(maxLength);
}

std::shared_ptr<QIMFormatter> QIMFormatter::computerNameFormatter() {
    return maxLengthFormatter(kComputerNameMaxLength);
}

std::shared_ptr<QIMFormatter> QIMFormatter::unixNameFormatter() {
    auto set = std::make_shared<CharacterSet>(CharacterSet::characterSetWithCharactersInString(kUnixNameLetters));
    set->addCharactersInString(kUnixNameDigitsAndMarks);
    return initWithCharacterSet(std::move(set), kUnixNameMaxLength);
}

std::optional<QString> QIMFormatter::stringForObjectValue(const Value& object) {
    // A value that holds no string gives nullopt, which differs from an empty string.
    if (const QString* text = object.string()) return *text;
    return std::nullopt;
}

bool QIMFormatter::getObjectValue(Value* object, const QString& string, QString*) {
    if (object) *object = Value(string);
    return true;
}

bool QIMFormatter::isPartialStringValid(const QString& partialString, QString*, QString*) {
    // Each refusal beeps and leaves both string out-parameters unwritten, so the caller gets no
    // replacement text or reason.
    auto refuse = [] {
        beep();
        return false;
    };
    // Length counts UTF-16 code units, so an emoji outside the basic plane takes two. With a limit
    // of 63, 63 units pass and 64 are refused.
    if (int64_t(partialString.size()) > _maxLength) return refuse();
    if (!_hasCharacterSet) return true;
    // Every code unit must belong to the set, line feeds included. A formatter told to enforce a
    // set it does not hold allows no character at all.
    if (!_characterSet) return partialString.isEmpty() ? true : refuse();
    return _characterSet->containsAllCharactersOf(partialString) ? true : refuse();
}

void QIMFormatter::setCharacterSet(std::shared_ptr<const CharacterSet> characterSet) {
    _characterSet = std::move(characterSet);
}

}  // namespace halverd
