#pragma once
// Bindings of a form's controls to an action's parameters, both ways: an edit in a control writes
// its key at once (without change notifications: the control already shows the value), and the
// action's change notifications for a key bring the bound control up to date.
//
// A text field binding keeps the identity of the text: the parameter holds the very string object
// the field hands back, and a field refreshed from a parameter hands back the parameter's object
// until it is edited.
//
// The bindings belong to the form (give them the form as parent); they must go before the action
// does, which the action sees to when it outlives its form.

#include "core/BundleAction.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QAbstractButton;

namespace halverd {

class TextField;

class Bindings : public QObject {
    Q_OBJECT
public:
    explicit Bindings(BundleAction& action, QObject* parent = nullptr);
    ~Bindings() override;

    // The field shows the string under `key` (none shows ""); each edit stores the field's text
    // under `key`, then calls `didEdit`.
    void bindText(TextField* field, const QString& key, std::function<void()> didEdit = {});
    // The button's check state shows the boolean reading of `key`; a click by the user stores a
    // boolean under `key`.
    void bindSwitch(QAbstractButton* button, const QString& key);

    // Puts the text into a bound field as if the user had typed it: the field shows it, the key
    // is stored, and the binding's `didEdit` runs.
    void enterText(TextField* field, const QString& text);

    // The field's delegate: `controlTextDidEndEditing` is called with the field when its editing
    // ends (Return, or focus leaving a field that was edited).
    void setDelegate(TextField* field, std::function<void(TextField*)> controlTextDidEndEditing);

    // Every bound control shows its parameter now.
    void refreshAll();

    // Keeps an object alive as long as the form (an object the form made, such as its
    // password assistant).
    void keepAlive(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }

private:
    struct TextBinding {
        QPointer<TextField> field;
        QString key;
        std::function<void()> didEdit;
        bool edited = false;
    };
    struct SwitchBinding {
        QPointer<QAbstractButton> button;
        QString key;
    };
    void refresh(const QString& key);
    void store(const TextBinding& binding);
    // The text a field shows for the key.
    QString shownText(const QString& key);

    BundleAction& action_;
    int observerToken_ = 0;
    std::vector<TextBinding> texts_;
    std::vector<SwitchBinding> switches_;
    std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace halverd
