#pragma once
// The add-user action: its parameters describe one local user account of the system image.
// When the workflow runs it appends a freshly built account record to the "kUserArrayKey" list of
// every workflow item.
//
// This is the action's run side, which every command loads and which needs no display: the run,
// the record, the password's protection and blob, the name rules and the language list. The form
// for the editor is the subclass QIMAddUserForm (actions/AddUser/form/QIMAddUserForm.h), in the bundle's form
// module.

#include "core/AutologinKey.h"
#include "core/BundleAction.h"

#include <QString>

#include <memory>
#include <optional>

namespace halverd {

// The bundle identifier of the action, and the keys it reads and writes.
inline constexpr char16_t kAddUserBundleIdentifier[] = u"com.zelmor.halverd.action.AddUser";
inline constexpr char16_t kUserArrayKey[] = u"kUserArrayKey";

class QIMAddUser : public BundleAction {
public:
    QIMAddUser();
    ~QIMAddUser() override;

    bool initWithDefinition(const Dictionary& definition, bool fromArchive) override;
    // Takes what the form holds (validateParameters) and protects the password.
    void updateParameters() override;
    // Stores the password field's text as the parameter; without a form there is none.
    virtual void validateParameters();

    // Run and account record (actions/AddUser/run/QIMAddUser.cpp).
    Value runWithInput(const Value& input, Error* error) override;
    Value runWithInput(Value&& input, Error* error) override;
    Dictionary dictionaryFromUI();

    // Password protection and the automatic-login blob (actions/AddUser/run/QIMAddUserPassword.cpp).
    void doPasswordMagic();
    bool hasVariableForm(const QString& text);
    void passwordFieldsUpdates(void* sender);
    QString createBlotStringFromString(const std::optional<QString>& text);
    std::optional<QByteArray> createAutologinDataBlobFromString(const std::optional<QString>& password);

    // The stock picture directory: the setting HALVERD_USER_PICTURES, else "/Library/User
    // Pictures" where it exists, else the first of $XDG_DATA_DIRS/pixmaps/faces and the product's
    // installed (then build-tree) pictures that exists (actions/AddUser/run/QIMAddUser.cpp).
    static QString stockPicturesDirectory();

    // Language list (actions/AddUser/run/QIMAddUserLanguage.cpp).
    std::optional<Value> languagesFromFile(const QString& path);
    std::optional<QString> defaultLanguageID();

    // What the command line asks of the action (actions/AddUser/run/QIMAddUserRules.cpp): the form's rules for
    // the names and the language, the short-name suggestion, the language menu's items.
    std::optional<QString> acceptParameterValue(const QString& key, Value& value) override;
    void parametersSetOutsideForm(const QStringList& keys) override;
    std::optional<ParameterChoices> choicesForParameter(const QString& key) override;
    // The account an export writes: the record a run makes, from the stored parameters
    // (actions/AddUser/run/QIMAddUserExport.cpp).
    Expected<std::optional<Dictionary>> accountForExport() override;

protected:
    // Sets "shortName" to the suggestion for a full name, lower-cased; nothing without one.
    void suggestShortNameFrom(const QString& fullName);

private:
    class RunRecordCache;
    // The automatic-login blobs of one password under one key: the part the password and the
    // key give (the text's UTF-8 to its terminator, combined with the key) is made once, and
    // every blob made adds filler of its own (actions/AddUser/run/QIMAddUserPassword.cpp).
    class AutologinBlobMaker {
    public:
        // The password must be valid UTF-16.
        AutologinBlobMaker(const QString& password, const AutologinKey& key);
        ~AutologinBlobMaker();
        AutologinBlobMaker(const AutologinBlobMaker&) = delete;
        AutologinBlobMaker& operator=(const AutologinBlobMaker&) = delete;
        QByteArray make() const;

    private:
        AutologinKey key_;
        QByteArray keyedText_;  // the text and its terminator, combined with the key
        qsizetype length_;      // of every blob: the next multiple of twelve bytes
    };
    // The record of dictionaryFromUI() without its blob; tells whether it takes one.
    Dictionary recordWithoutBlob(bool* withBlob);
    // While a run appends records, the parts of the record that cannot change between items
    // (everything but the automatic-login blob, whose filler is drawn anew for each record) are
    // read from the parameters once, and so are the password and the key the blobs are made
    // from; none outside a run.
    RunRecordCache* runRecordCache_ = nullptr;
};

}  // namespace halverd
