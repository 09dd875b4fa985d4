/*
 * Keeps value_ in step with the line edit's text and passes between text and objects through an
 * optional formatter. Typed edits arrive by textChanged; program values are stored first and shown
 * afterwards.
 */
#include "toolkit/TextField.h"

namespace halverd {

void TextFieldCell::setAllowedInputSourceLocales(const std::optional<QStringList>& locales) {
    locales_ = locales;
    bool latinOnly = locales && locales->size() == 1 && locales->front() == QStringView(kAllRomanInputSourcesLocale);
    // Only the Latin-only bit is ours; the echo mode's hints of a password field stay as they are.
    Qt::InputMethodHints hints = field_->inputMethodHints();
    hints.setFlag(Qt::ImhLatinOnly, latinOnly);
    field_->setInputMethodHints(hints);
}

TextField::TextField(QWidget* parent) : QLineEdit(parent) {
    connect(this, &QLineEdit::textChanged, this, &TextField::textDidChange);
}

TextField::~TextField() = default;

void TextField::setFormatter(std::shared_ptr<Formatter> formatter) {
    formatter_ = std::move(formatter);
    FormatterValidator* old = validator_;
    validator_ = nullptr;
    if (formatter_) {
        validator_ = new FormatterValidator(formatter_, this);
        validator_->setCurrentText(text());
    }
    // The new validator is installed before the old one is deleted, so the line edit never points
    // at a freed one.
    setValidator(validator_);
    delete old;
}

void TextField::setStringValue(const QString& value) {
    value_ = value;
    if (validator_) validator_->setCurrentText(value);
    // value_ is set already when textChanged fires in here, so textDidChange sees equal text and
    // leaves the caller's string in place.
    setText(value);
}

void TextField::textDidChange(const QString& text) {
    if (text != value_) value_ = text;
}

Value TextField::objectValue() const {
    if (!formatter_) return value_;
    Value object;
    QString error;
    // Text the formatter rejects gives none, and its error message is dropped.
    if (!formatter_->getObjectValue(&object, value_, &error)) return Value();
    return object;
}

void TextField::setObjectValue(const Value& object) {
    if (!formatter_) {
        setStringValue(object.toString());
        return;
    }
    setStringValue(formatter_->stringForObjectValue(object).value_or(QString()));
}

}  // namespace halverd
