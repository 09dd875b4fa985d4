// The action's form for the editor. The run never loads it.
#include "actions/AccountOptions/form/AccountOptionsForm.h"

#include "toolkit/Bindings.h"
#include "toolkit/FormHandle.h"
#include "toolkit/TextField.h"

#include "ui_AccountOptionsForm.h"

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QWidget>

namespace halverd {

AccountOptionsForm::~AccountOptionsForm() {
    if (keysObserver_) removeChangeObserver(keysObserver_);
    delete bindings_.data();
}

FormHandle* AccountOptionsForm::loadView(FormHandle* parent) {
    if (view()) return view();
    auto* form = new QWidget(formWidget(parent));
    Ui::AccountOptionsForm ui;
    ui.setupUi(form);
    const std::pair<QLabel*, const char*> labels[] = {{ui.shortNameLabel, "shortNameLabel"},
                                                      {ui.loginShellLabel, "loginShellLabel"},
                                                      {ui.extraGroupsLabel, "extraGroupsLabel"},
                                                      {ui.userIdLabel, "userIdLabel"},
                                                      {ui.authorizedKeysLabel, "authorizedKeysLabel"}};
    for (const auto& [label, key] : labels) {
        label->setText(localizedText(QString::fromLatin1(key)));
        if (QWidget* buddy = label->buddy()) buddy->setAccessibleName(label->text().remove(u':').trimmed());
    }
    ui.shortName->setPlaceholderText(localizedText(QStringLiteral("shortNamePlaceholder")));
    ui.loginShell->setPlaceholderText(localizedText(QStringLiteral("loginShellPlaceholder")));
    ui.extraGroups->setPlaceholderText(localizedText(QStringLiteral("extraGroupsPlaceholder")));
    ui.userId->setPlaceholderText(localizedText(QStringLiteral("userIdPlaceholder")));
    ui.authorizedKeys->setPlaceholderText(localizedText(QStringLiteral("authorizedKeysPlaceholder")));
    ui.expirePassword->setText(localizedText(QStringLiteral("expirePasswordLabel")));
    ui.lockPassword->setText(localizedText(QStringLiteral("lockPasswordLabel")));
    ui.expirePassword->setAccessibleName(ui.expirePassword->text());
    ui.lockPassword->setAccessibleName(ui.lockPassword->text());

    auto* bindings = new Bindings(*this, form);
    bindings->bindText(ui.shortName, QString::fromUtf16(kOptionsShortNameKey));
    bindings->bindText(ui.loginShell, QString::fromUtf16(kLoginShellParameter));
    bindings->bindText(ui.extraGroups, QString::fromUtf16(kExtraGroupsParameter));
    bindings->bindText(ui.userId, QString::fromUtf16(kUserIdParameter));
    bindings->bindSwitch(ui.expirePassword, QString::fromUtf16(kExpirePasswordParameter));
    bindings->bindSwitch(ui.lockPassword, QString::fromUtf16(kLockPasswordParameter));
    bindings->refreshAll();
    bindings_ = bindings;

    // The keys take several lines: a text box of their own, stored as the user types.
    QPlainTextEdit* keys = ui.authorizedKeys;
    const QString keysKey = QString::fromUtf16(kAuthorizedKeysParameter);
    keys->setPlainText(parameters().value(keysKey).toString());
    QObject::connect(keys, &QPlainTextEdit::textChanged, bindings, [this, keys, keysKey] {
        if (keys->toPlainText() != parameters().value(keysKey).toString())
            parameters().set(keysKey, keys->toPlainText());
    });
    QPointer<QPlainTextEdit> shown = keys;
    keysObserver_ = addChangeObserver([this, shown, keysKey](const QString& key, bool prior) {
        if (prior || key != keysKey || !shown) return;
        const QString text = parameters().value(keysKey).toString();
        if (shown->toPlainText() != text) shown->setPlainText(text);
    });

    setView(formHandle(form));
    // The action may outlive its form: it then holds no form that is gone.
    QObject::connect(form, &QObject::destroyed, bindings, [this, form] {
        if (view() == formHandle(form)) setView(nullptr);
    });
    return formHandle(form);
}

}  // namespace halverd
