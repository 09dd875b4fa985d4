#pragma once
// The create-accounts action: makes every account record of each workflow item (its
// "kUserArrayKey" list, as the add-user action leaves it) a real account in the item's Linux
// image root, all or nothing per image (actions/CreateAccounts/run/AccountCreator.h).
//
// Parameters:
//   "imageRoot"   the image root for items that name none of their own ("imageRoot" of the item);
//                 may be a variable reference that `run --env` fills in
//   "adminGroup"  the administrators' group; empty for the first of sudo, wheel and admin
//   "allowRunningSystem"  whether an image root may be the running system's own root (off: such
//                 a root is refused before anything changes)
//   "autoLoginSession"  the session file SDDM's automatic login starts; empty for the image's
//                 first one
//
// A record may also hold the account's options: "loginShell", "extraGroups" (strings),
// "userID" (an integer), "sshAuthorizedKeys" (strings), "expirePassword", "lockPassword".
//
// The run needs no display; the form (CreateAccountsForm.h, the bundle's form module) is for the
// editor only.

#include "core/BundleAction.h"

#include <QStringList>

#include <optional>
#include <vector>

namespace halverd {

namespace accounts {
class AccountCreator;
struct AccountFault;
struct AccountRequest;
}  // namespace accounts

inline constexpr char16_t kCreateAccountsIdentifier[] = u"com.zelmor.halverd.action.CreateAccounts";
inline constexpr char16_t kImageRootKey[] = u"imageRoot";
inline constexpr char16_t kAdminGroupKey[] = u"adminGroup";
inline constexpr char16_t kAllowRunningSystemKey[] = u"allowRunningSystem";
inline constexpr char16_t kAutoLoginSessionKey[] = u"autoLoginSession";

class CreateAccountsAction : public BundleAction {
public:
    CreateAccountsAction() = default;
    ~CreateAccountsAction() override;
    Value runWithInput(const Value& input, Error* error) override;
    // An exported account gets the administrators' group of the first Create Accounts action
    // after its maker ("adminGroup"; empty for the image's own choice).
    Expected<void> contributeToExport(Dictionary& account, bool accountIsLast) override;

    // The localized text of a key with its arguments filled in.
    QString localizedText(const QString& key, const QStringList& arguments = {}) const;

private:
    Error errorForFault(const accounts::AccountFault& fault, const QString& root,
                        const SourceLocation& where = SourceLocation::current());
    // Makes the checked accounts in the image of `creator`, with a line for each account made
    // and each warning; the fault, or nothing.
    std::optional<accounts::AccountFault> applyToImage(accounts::AccountCreator& creator,
                                                       const std::vector<accounts::AccountRequest>& requests);
};

}  // namespace halverd
