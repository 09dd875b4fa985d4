#pragma once
// The product's restricted text formatter: attached to a text field, it refuses, with one beep,
// every edit that would make the text longer than a maximum or, when it enforces a character
// set, put a character outside that set into it. The field then keeps its text. The object value
// of the field is its text itself.

#include "actions/AddUser/run/QIMTextRule.h"
#include "core/CharacterSet.h"
#include "toolkit/Formatter.h"

#include <cstdint>
#include <memory>

namespace halverd {

class QIMFormatter : public Formatter {
public:
    // A formatter that limits only the length (counted in UTF-16 code units).
    static std::shared_ptr<QIMFormatter> initWithMaxLength(int64_t maxLength);
    // A formatter that limits the length and enforces the character set.
    static std::shared_ptr<QIMFormatter> initWithCharacterSet(std::shared_ptr<const CharacterSet> characterSet,
                                                              int64_t withMaxLength);
    ~QIMFormatter() override;

    // Ready-made formatters, new at every call; the text field that takes one keeps it.
    // Any characters, at most `maxLength` code units.
    static std::shared_ptr<QIMFormatter> maxLengthFormatter(int64_t maxLength);
    // A computer name: any characters, at most 63 code units.
    static std::shared_ptr<QIMFormatter> computerNameFormatter();
    // A short (login) name: ASCII letters, digits, "_" and "-", at most 255 code units.
    static std::shared_ptr<QIMFormatter> unixNameFormatter();

    // The object itself when it is a string, else none.
    std::optional<QString> stringForObjectValue(const Value& object) override;
    // The string itself, always; no check is applied and no error is given.
    bool getObjectValue(Value* object, const QString& string, QString* errorDescription) override;
    // Refuses, with one beep, a text longer than the maximum or, when the set is enforced, one
    // holding a character outside it. Never writes a replacement or an error text.
    bool isPartialStringValid(const QString& partialString, QString* newEditingString,
                              QString* errorDescription) override;

    // The held set, or none. Setting one does not make the formatter enforce it: only
    // initWithCharacterSet does that.
    const std::shared_ptr<const CharacterSet>& characterSet() const { return rule_.characterSet; }
    void setCharacterSet(std::shared_ptr<const CharacterSet> characterSet);

    int64_t maxLength() const { return rule_.maxLength; }
    bool enforcesCharacterSet() const { return rule_.enforcesCharacterSet; }
    // The rule the formatter applies.
    const QIMTextRule& rule() const { return rule_; }

protected:
    QIMFormatter(std::shared_ptr<const CharacterSet> characterSet, int64_t maxLength, bool hasCharacterSet);

private:
    QIMTextRule rule_;
};

}  // namespace halverd
