#include "toolkit/Bindings.h"

#include "toolkit/TextField.h"

#include <QAbstractButton>

namespace halverd {

Bindings::Bindings(BundleAction& action, QObject* parent) : QObject(parent), action_(action) {
    observerToken_ = action_.addChangeObserver([this](const QString& key, bool prior) {
        if (!prior) refresh(key);
    });
}

Bindings::~Bindings() { action_.removeChangeObserver(observerToken_); }

void Bindings::bindText(TextField* field, const QString& key, std::function<void()> didEdit) {
    texts_.push_back({field, key, std::move(didEdit)});
    size_t index = texts_.size() - 1;
    // textEdited comes only from the user's typing, never from setStringValue(), and before the
    // field has taken the new text; the text is stored once the field has it.
    connect(field, &QLineEdit::textEdited, this, [this, index] { texts_[index].edited = true; });
    connect(field, &QLineEdit::textChanged, this, [this, index] {
        if (!texts_[index].edited) return;
        texts_[index].edited = false;
        store(texts_[index]);
    });
    field->setStringValue(shownText(key));
}

QString Bindings::shownText(const QString& key) {
    const Value value = action_.parameters().value(key);
    QString text = value.toString();
    // A string held as bytes gives a string of its own: that one is stored in its place (an
    // equal value), so that the field hands back the stored object itself while unchanged.
    if (value.isAsciiString()) action_.parameters().set(key, Value(text));
    return text;
}

void Bindings::bindSwitch(QAbstractButton* button, const QString& key) {
    switches_.push_back({button, key});
    connect(button, &QAbstractButton::clicked, this,
            [this, key](bool checked) { action_.parameters().set(key, Value(checked)); });
    button->setChecked(action_.parameters().value(key).boolValue());
}

void Bindings::store(const TextBinding& binding) {
    if (!binding.field) return;
    action_.parameters().set(binding.key, Value(binding.field->stringValue()));
    if (binding.didEdit) binding.didEdit();
}

void Bindings::enterText(TextField* field, const QString& text) {
    for (const TextBinding& binding : texts_) {
        if (binding.field != field) continue;
        field->setStringValue(text);
        store(binding);
        return;
    }
}

void Bindings::setDelegate(TextField* field, std::function<void(TextField*)> controlTextDidEndEditing) {
    connect(field, &QLineEdit::editingFinished, this,
            [field, delegate = std::move(controlTextDidEndEditing)] { delegate(field); });
}

void Bindings::refresh(const QString& key) {
    const Dictionary& parameters = action_.parameters();
    for (const TextBinding& binding : texts_)
        if (binding.field && binding.key == key) binding.field->setStringValue(shownText(key));
    for (const SwitchBinding& binding : switches_)
        if (binding.button && binding.key == key) binding.button->setChecked(parameters.value(key).boolValue());
}

void Bindings::refreshAll() {
    const Dictionary& parameters = action_.parameters();
    for (const TextBinding& binding : texts_)
        if (binding.field) binding.field->setStringValue(shownText(binding.key));
    for (const SwitchBinding& binding : switches_)
        if (binding.button) binding.button->setChecked(parameters.value(binding.key).boolValue());
}

}  // namespace halverd
