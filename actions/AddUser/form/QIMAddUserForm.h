#pragma once
// The add-user action with its form, as the editor shows it (the bundle's form module): while the
// form is open the action keeps the parameters in step with it.

#include "actions/AddUser/run/QIMAddUser.h"

#include <QObject>
#include <QPointer>

#include <memory>

namespace halverd {

class TokenTextField;
class PasswordAssistantController;
class PasswordAssistantButton;
class PopUpButton;
class UPPImageView;
class UserPicturePickerController;

class QIMAddUserForm : public QIMAddUser {
public:
    QIMAddUserForm();
    ~QIMAddUserForm() override;

    // The form, made from its interface file with its bindings (actions/AddUser/form/QIMAddUserForm.cpp).
    FormHandle* loadView(FormHandle* parent) override;

    // Host lifecycle (actions/AddUser/form/QIMAddUserView.cpp).
    void opened() override;
    void closed() override;
    void updateParameters() override;
    Dictionary parametersAsInForm() override;
    void validateParameters() override;
    // The form's text fields, whose delegate the action is; `object` is the field whose editing ended.
    void controlTextDidEndEditing(TokenTextField* object);
    void pickUserPicture(void* sender);
    void buildLanguagesMenu();
    // Puts the stored password back as the form opened with it (the placeholder, its encryption
    // kept) after the user typed over it; false when the form opened with none.
    bool restoreStoredPassword();

    // The form's controls, connected when the form is loaded; none when headless. The view owns them.
    TokenTextField* userName = nullptr;
    TokenTextField* shortName = nullptr;
    TokenTextField* passwordTextField = nullptr;
    PasswordAssistantController* _passwordAssistant = nullptr;
    PasswordAssistantButton* _passwordButton = nullptr;
    UPPImageView* mImageWell = nullptr;
    PopUpButton* _languageButton = nullptr;
    // Made in opened(), released in closed(). A running flash or fade keeps it alive.
    std::shared_ptr<UserPicturePickerController> _uppController;

private:
    friend class QIMAddUserFormLink;
    // The stored password as the form opened with it: the placeholder and its encryption.
    std::optional<Value> openedPassword_;
    std::optional<Value> openedPasswordCrypt_;
    // The retain of the password assistant from opened() to closed().
    std::shared_ptr<PasswordAssistantController> retainedAssistant_;
    // The link to the loaded form: it unhooks the form from the action when either goes first.
    struct FormLinkGuard {
        QPointer<QObject> link;
        ~FormLinkGuard() { delete link.data(); }
    } formLink_;
};

}  // namespace halverd
