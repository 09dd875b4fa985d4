#pragma once
// The account-options action with its form, as the editor shows it (the bundle's form module):
// the account, the login shell, more groups, the uid, the SSH keys and the two password
// switches, bound to the parameters.

#include "actions/AccountOptions/run/AccountOptionsAction.h"

#include <QPointer>

namespace halverd {

class AccountOptionsForm : public AccountOptionsAction {
public:
    AccountOptionsForm() = default;
    ~AccountOptionsForm() override;
    FormHandle* loadView(FormHandle* parent) override;

private:
    // The bindings of the form while it lives; they go with the action when it goes first.
    QPointer<QObject> bindings_;
    int keysObserver_ = 0;
};

}  // namespace halverd
