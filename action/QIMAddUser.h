#pragma once
// The add-user action: its parameters describe one local user account of the system image.
// While its form is open it keeps the parameters in step with the form; when the workflow runs
// it appends a freshly built account record to the "kUserArrayKey" list of every workflow item.

#include "support/host/BundleAction.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace halverd {

class TokenTextField;
class PasswordAssistantController;
class PasswordAssistantButton;
class PopUpButton;
class UPPImageView;
class UserPicturePickerController;

// The bundle identifier of the action, and the keys it reads and writes.
inline constexpr char16_t kAddUserBundleIdentifier[] = u"com.zelmor.halverd.action.AddUser";
inline constexpr char16_t kUserArrayKey[] = u"kUserArrayKey";

class QIMAddUser : public BundleAction {
public:
    QIMAddUser();
    ~QIMAddUser() override;

    // The form, made from its interface file with its bindings (action/QIMAddUserForm.cpp).
    QWidget* loadView(QWidget* parent) override;

    // Host lifecycle (action/QIMAddUserView.cpp).
    bool initWithDefinition(const Dictionary& definition, bool fromArchive) override;
    void opened() override;
    void closed() override;
    void updateParameters() override;
    Dictionary parametersAsInForm() override;
    void validateParameters();
    // The form's text fields, whose delegate the action is; `object` is the field whose editing ended.
    void controlTextDidEndEditing(TokenTextField* object);
    void pickUserPicture(void* sender);

    // Run and account record (action/QIMAddUser.cpp).
    Value runWithInput(const Value& input, Error* error) override;
    Value runWithInput(Value&& input, Error* error) override;
    Dictionary dictionaryFromUI();

    // Password protection and the automatic-login blob (action/QIMAddUserPassword.cpp).
    void doPasswordMagic();
    bool hasVariableForm(const QString& text);
    void passwordFieldsUpdates(void* sender);
    QString createBlotStringFromString(const std::optional<QString>& text);
    std::optional<QByteArray> createAutologinDataBlobFromString(const std::optional<QString>& password);

    // Language menu (action/QIMAddUserLanguage.cpp).
    std::optional<Value> languagesFromFile(const QString& path);
    void buildLanguagesMenu();
    std::optional<QString> defaultLanguageID();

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
    class RunRecordCache;
    // The record of dictionaryFromUI() without its blob; tells whether it takes one and, if so,
    // the decrypted password to make it from.
    Dictionary recordWithoutBlob(bool* withBlob, std::optional<QString>* password);
    void appendAutologinBlob(Dictionary& record, const std::optional<QString>& password);
    // While a run appends records, the parts of the record that cannot change between items
    // (everything but the automatic-login blob, whose filler is drawn anew for each record) are
    // read from the parameters once; none outside a run.
    RunRecordCache* runRecordCache_ = nullptr;
    // The retain of the password assistant from opened() to closed().
    std::shared_ptr<PasswordAssistantController> retainedAssistant_;
    // The link to the loaded form: it unhooks the form from the action when either goes first.
    struct FormLinkGuard {
        QPointer<QObject> link;
        ~FormLinkGuard() { delete link.data(); }
    } formLink_;
};

}  // namespace halverd
