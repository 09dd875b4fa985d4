#pragma once
// The create-accounts action with its form, as the editor shows it (the bundle's form module):
// the image root and the administrators' group, bound to the parameters.

#include "actions/CreateAccounts/run/CreateAccountsAction.h"

#include <QPointer>

namespace halverd {

class CreateAccountsForm : public CreateAccountsAction {
public:
    CreateAccountsForm() = default;
    ~CreateAccountsForm() override;
    FormHandle* loadView(FormHandle* parent) override;

private:
    // The bindings of the form while it lives; they go with the action when it goes first.
    QPointer<QObject> bindings_;
};

}  // namespace halverd
