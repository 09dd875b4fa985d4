// The action's form for the editor: the image root, the administrators' group, the automatic
// login's session and whether the running system may be the image, bound to the parameters. The
// run never loads it.
#include "actions/CreateAccounts/form/CreateAccountsForm.h"

#include "toolkit/Bindings.h"
#include "toolkit/FormHandle.h"
#include "toolkit/TextField.h"

#include "ui_CreateAccountsForm.h"

#include <QCheckBox>
#include <QLabel>
#include <QWidget>

namespace halverd {

CreateAccountsForm::~CreateAccountsForm() { delete bindings_.data(); }

FormHandle* CreateAccountsForm::loadView(FormHandle* parent) {
    if (view()) return view();
    auto* form = new QWidget(formWidget(parent));
    Ui::CreateAccountsForm ui;
    ui.setupUi(form);
    ui.imageRootLabel->setText(localizedText(QStringLiteral("imageRootLabel")));
    ui.adminGroupLabel->setText(localizedText(QStringLiteral("adminGroupLabel")));
    ui.autoLoginSessionLabel->setText(localizedText(QStringLiteral("autoLoginSessionLabel")));
    ui.imageRoot->setAccessibleName(ui.imageRootLabel->text().remove(u':').trimmed());
    ui.adminGroup->setAccessibleName(ui.adminGroupLabel->text().remove(u':').trimmed());
    ui.autoLoginSession->setAccessibleName(ui.autoLoginSessionLabel->text().remove(u':').trimmed());
    ui.imageRoot->setPlaceholderText(localizedText(QStringLiteral("imageRootPlaceholder")));
    ui.adminGroup->setPlaceholderText(localizedText(QStringLiteral("adminGroupPlaceholder")));
    ui.autoLoginSession->setPlaceholderText(localizedText(QStringLiteral("autoLoginSessionPlaceholder")));
    ui.allowRunningSystem->setText(localizedText(QStringLiteral("allowRunningSystemLabel")));
    ui.allowRunningSystem->setToolTip(localizedText(QStringLiteral("allowRunningSystemToolTip")));
    auto* bindings = new Bindings(*this, form);
    bindings->bindText(ui.imageRoot, QString::fromUtf16(kImageRootKey));
    bindings->bindText(ui.adminGroup, QString::fromUtf16(kAdminGroupKey));
    bindings->bindText(ui.autoLoginSession, QString::fromUtf16(kAutoLoginSessionKey));
    bindings->bindSwitch(ui.allowRunningSystem, QString::fromUtf16(kAllowRunningSystemKey));
    bindings->refreshAll();
    bindings_ = bindings;
    setView(formHandle(form));
    // The action may outlive its form: it then holds no form that is gone.
    QObject::connect(form, &QObject::destroyed, bindings, [this, form] {
        if (view() == formHandle(form)) setView(nullptr);
    });
    return formHandle(form);
}

}  // namespace halverd
