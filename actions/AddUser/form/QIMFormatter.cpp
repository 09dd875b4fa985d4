/*
 * Decides which text a field may hold while it is edited. The factories wrap a length limit, with
 * or without a character set, in one rule, and isPartialStringValid() puts the partial text to
 * that rule. Conversion between text and value passes strings through unchanged and does not
 * consult the rule, so it enforces no limit.
 */
#include "actions/AddUser/form/QIMFormatter.h"

#include "toolkit/Beep.h"

namespace halverd {

QIMFormatter::QIMFormatter(std::shared_ptr<const CharacterSet> characterSet, int64_t maxLength, bool hasCharacterSet)
    : rule_{maxLength, std::move(characterSet), hasCharacterSet} {}

QIMFormatter::~QIMFormatter() = default;

std::shared_ptr<QIMFormatter> QIMFormatter::initWithMaxLength(int64_t maxLength) {
    return std::shared_ptr<QIMFormatter>(new QIMFormatter(nullptr, maxLength, false));
}

// The rule is marked as having a character set even when the pointer is null, unlike with
// initWithMaxLength().
std::shared_ptr<QIMFormatter> QIMFormatter::initWithCharacterSet(std::shared_ptr<const CharacterSet> characterSet,
                                                                 int64_t withMaxLength) {
    return std::shared_ptr<QIMFormatter>(new QIMFormatter(std::move(characterSet), withMaxLength, true));
}

std::shared_ptr<QIMFormatter> QIMFormatter::maxLengthFormatter(int64_t maxLength) {
    return initWithMaxLength(maxLength);
}

std::shared_ptr<QIMFormatter> QIMFormatter::computerNameFormatter() {
    return maxLengthFormatter(QIMTextRule::computerName().maxLength);
}

std::shared_ptr<QIMFormatter> QIMFormatter::unixNameFormatter() {
    QIMTextRule rule = QIMTextRule::unixName();
    return initWithCharacterSet(std::move(rule.characterSet), rule.maxLength);
}

std::optional<QString> QIMFormatter::stringForObjectValue(const Value& object) {
    // A value that holds no string gives none, which stays distinct from an empty text.
    if (const std::optional<QString> text = object.string()) return *text;
    return std::nullopt;
}

bool QIMFormatter::getObjectValue(Value* object, const QString& string, QString*) {
    if (object) *object = Value(string);
    return true;
}

bool QIMFormatter::isPartialStringValid(const QString& partialString, QString*, QString*) {
    // A refusal beeps and leaves both output strings untouched, so no corrected text is offered.
    if (rule_.accepts(partialString)) return true;
    beep();
    return false;
}

void QIMFormatter::setCharacterSet(std::shared_ptr<const CharacterSet> characterSet) {
    rule_.characterSet = std::move(characterSet);
}

}  // namespace halverd
