/*
 * Adapts a formatter's yes, no or replacement to Qt's validator states, never answering
 * Intermediate.
 */
#include "toolkit/Formatter.h"

namespace halverd {

Formatter::~Formatter() = default;

bool Formatter::isPartialStringValid(const QString&, QString*, QString*) { return true; }

FormatterValidator::FormatterValidator(std::shared_ptr<Formatter> formatter, QObject* parent)
    : QValidator(parent), formatter_(std::move(formatter)) {}

QValidator::State FormatterValidator::validate(QString& input, int& pos) const {
    if (!formatter_ || input == current_) return Acceptable;
    QString replacement;  // stays null unless the formatter gives one
    QString errorDescription;
    if (formatter_->isPartialStringValid(input, &replacement, &errorDescription)) {
        current_ = input;
        return Acceptable;
    }
    // Null means no replacement, so the line edit refuses the edit; an empty but non-null string
    // is a replacement and clears the field.
    if (replacement.isNull()) return Invalid;
    input = replacement;
    // Text cut from 8 to 5 characters moves a cursor at 8 to 5.
    pos = int(qMin<qsizetype>(pos, input.size()));
    current_ = input;
    return Acceptable;
}

}  // namespace halverd
