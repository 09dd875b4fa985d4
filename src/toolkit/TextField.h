#pragma once
// The toolkit's text field: a QLineEdit with a formatter that decides every edit, a string value
// that keeps its identity while the text is unchanged, and a cell that restricts the input
// sources the user may type with.

#include "core/Value.h"
#include "toolkit/Formatter.h"

#include <QLineEdit>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace halverd {

// The locale identifier that stands for every input source of a Latin-script (Roman) language.
inline constexpr char16_t kAllRomanInputSourcesLocale[] = u"und-Latn";

class TextField;

// The part of a text field that holds its input settings.
class TextFieldCell {
public:
    // Only input sources of these locales may be used to type into the field. The list holding
    // kAllRomanInputSourcesLocale alone limits the field to Latin input (Qt::ImhLatinOnly);
    // an empty list or none allows every input source. Qt offers no finer choice, so a list
    // naming other locales allows every input source too.
    void setAllowedInputSourceLocales(const std::optional<QStringList>& locales);
    const std::optional<QStringList>& allowedInputSourceLocales() const { return locales_; }

private:
    friend class TextField;
    explicit TextFieldCell(TextField* field) : field_(field) {}
    TextField* field_;
    std::optional<QStringList> locales_;
};

class TextField : public QLineEdit {
    Q_OBJECT
public:
    explicit TextField(QWidget* parent = nullptr);
    ~TextField() override;

    // The field keeps the formatter and asks it about every edit from now on; none removes it.
    void setFormatter(std::shared_ptr<Formatter> formatter);
    const std::shared_ptr<Formatter>& formatter() const { return formatter_; }

    // The field's text. While the text is unchanged this is the very string object last given to
    // setStringValue (it shares that string's storage), so identity can be told from equality;
    // every edit makes a new one.
    QString stringValue() const { return value_; }
    // Shows the text. The formatter is not asked: the program may set any text.
    void setStringValue(const QString& value);

    // The object the text stands for: the formatter's object for the text, none when the
    // formatter finds none; the text itself without a formatter.
    Value objectValue() const;
    // Shows the object: the formatter's text for it ("" when it has none), or the object's text.
    void setObjectValue(const Value& object);

    TextFieldCell* cell() { return &cell_; }

private:
    void textDidChange(const QString& text);

    std::shared_ptr<Formatter> formatter_;
    FormatterValidator* validator_ = nullptr;
    QString value_;
    TextFieldCell cell_{this};
};

}  // namespace halverd
