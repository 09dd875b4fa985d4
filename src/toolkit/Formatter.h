#pragma once
// The formatter base of the toolkit's text fields, and its adapter to a Qt line edit.
//
// A formatter turns a field's object value into text and back, and decides every edit of the
// field's text: the field asks isPartialStringValid with the text as it would be after the edit,
// typed, pasted, dropped or composed by an input method, and on a refusal keeps its text.

#include "core/Value.h"

#include <QString>
#include <QValidator>

#include <memory>
#include <optional>

namespace halverd {

class Formatter {
public:
    virtual ~Formatter();

    // The text that shows the object, or none when the formatter cannot show it.
    virtual std::optional<QString> stringForObjectValue(const Value& object) = 0;
    // The object that the text stands for, into `object` when given; false (with a reason in
    // `errorDescription` when given) when the text stands for none.
    virtual bool getObjectValue(Value* object, const QString& string, QString* errorDescription) = 0;
    // Whether the field may take `partialString` as its text after an edit. A formatter that
    // answers false may put a replacement text into `newEditingString`, which the field then
    // takes in place of the edit; without one the field keeps its text.
    virtual bool isPartialStringValid(const QString& partialString, QString* newEditingString,
                                      QString* errorDescription);
};

// Lets a formatter decide the edits of a QLineEdit. The line edit owns the adapter as its
// validator; the adapter shares the formatter. A text the field already holds is not an edit:
// checking it again (the line edit does so on Return and on losing focus) answers yes without
// asking the formatter, so a text set by the program is never refused after the fact.
class FormatterValidator : public QValidator {
public:
    FormatterValidator(std::shared_ptr<Formatter> formatter, QObject* parent);

    State validate(QString& input, int& pos) const override;
    // The field's current text, taken by the program or by an accepted edit.
    void setCurrentText(const QString& text) { current_ = text; }
    const std::shared_ptr<Formatter>& formatter() const { return formatter_; }

private:
    std::shared_ptr<Formatter> formatter_;
    mutable QString current_;
};

}  // namespace halverd
