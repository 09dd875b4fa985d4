#pragma once
// The account-options action: placed after an add-user action, it adds options to an account
// record of every workflow item, for the actions and exports after it (Create Accounts makes the
// account with them; `halverd export` writes them).
//
// Parameters (each empty or off: the option is not given):
//   "shortName"       the record to add to, by its short name; empty for the last record
//   "loginShell"      the login shell, an absolute path                 → "loginShell" (string)
//   "extraGroups"     more groups, comma-separated                      → "extraGroups" (array)
//   "userID"          a fixed uid, in digits                            → "userID" (integer)
//   "authorizedKeys"  SSH public keys, one a line, each checked with ssh-keygen
//                                                                       → "sshAuthorizedKeys" (array)
//   "expirePassword"  the password must be changed at the first login   → "expirePassword" (true)
//   "lockPassword"    no login with the password (keys only)            → "lockPassword" (true)
//
// What can be checked without the image is checked by the run, before any item changes; what
// needs the image (the shell in its etc/shells, the groups in its etc/group, the uid free) is
// Create Accounts' check when it makes the account (src/core/AccountOptionRules.h). The run
// needs no display; the form (AccountOptionsForm.h, the bundle's form module) is for the editor.

#include "core/BundleAction.h"
#include "core/Expected.h"

#include <QStringList>

namespace halverd {

inline constexpr char16_t kAccountOptionsIdentifier[] = u"com.zelmor.halverd.action.AccountOptions";
inline constexpr char16_t kOptionsShortNameKey[] = u"shortName";
inline constexpr char16_t kLoginShellParameter[] = u"loginShell";
inline constexpr char16_t kExtraGroupsParameter[] = u"extraGroups";
inline constexpr char16_t kUserIdParameter[] = u"userID";
inline constexpr char16_t kAuthorizedKeysParameter[] = u"authorizedKeys";
inline constexpr char16_t kExpirePasswordParameter[] = u"expirePassword";
inline constexpr char16_t kLockPasswordParameter[] = u"lockPassword";

class AccountOptionsAction : public BundleAction {
public:
    AccountOptionsAction() = default;
    ~AccountOptionsAction() override;

    Value runWithInput(const Value& input, Error* error) override;
    Value runWithInput(Value&& input, Error* error) override;
    // The rules that need no image, as the run applies them, for a value a command line stores
    // (a variable reference is taken as it is: it is filled in at the run).
    std::optional<QString> acceptParameterValue(const QString& key, Value& value) override;
    // The options, added to the exported account when it is the one this action names.
    Expected<void> contributeToExport(Dictionary& account, bool accountIsLast) override;

    // The record fields the parameters give, each checked (the keys with ssh-keygen); the fault
    // is the localized text. `keepReferences`: a parameter that is a variable reference is given
    // as that text, unchecked, under its record key (an export refuses it then, naming it).
    Expected<Dictionary> recordOptions(bool keepReferences = false);

    // The localized text of a key with its arguments filled in (%1, %2, ... in one pass).
    QString localizedText(const QString& key, const QStringList& arguments = {}) const;

private:
    // The steps of recordOptions: a parameter's trimmed text, when it is not empty, checked and
    // recorded under its record key. A check answers the value to record (none records nothing)
    // or the fault in the user's words.
    using OptionCheck = Expected<Value> (AccountOptionsAction::*)(const QString& text) const;
    Expected<void> recordOption(Dictionary& options, const char16_t* parameter, const char16_t* recordKey,
                                OptionCheck check, bool keepReferences) const;
    Expected<Value> checkedShell(const QString& shell) const;
    Expected<Value> checkedGroups(const QString& list) const;
    Expected<Value> checkedUserId(const QString& uid) const;
    Expected<Value> checkedAuthorizedKeys(const QString& text) const;
    Fault optionFault(const QString& key, const QStringList& arguments = {}) const;

    Error errorWithText(const QString& text, const SourceLocation& where = SourceLocation::current());
};

}  // namespace halverd
