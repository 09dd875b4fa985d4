// The account an export writes, made from the stored parameters as a run makes its record.
#include "actions/AddUser/run/QIMAddUser.h"

#include "core/VariableReference.h"

namespace halverd {

Expected<std::optional<Dictionary>> QIMAddUser::accountForExport() {
    Dictionary account;
    account.appendNew(QStringLiteral("userName"), stringForParameter(QStringLiteral("userName")));
    account.appendNew(QStringLiteral("shortName"), stringForParameter(QStringLiteral("shortName")));
    account.appendNew(QStringLiteral("isAdminUser"), parameters().value(u"isAdministrator").boolValue());
    account.appendNew(QStringLiteral("passwordHint"), stringForParameter(QStringLiteral("passwordHint")));
    account.appendNew(QStringLiteral("userLanguage"), parameters().value(u"userLanguage"));
    account.appendNew(QStringLiteral("autoLoginUser"), parameters().value(u"autoLoginUser").boolValue());
    const Value crypt = parameters().value(u"passwordCrypt");
    if (crypt.data()) {
        account.appendNew(QStringLiteral("passwordCrypt"), crypt);
    } else {
        // A password the pipeline gives later is still its reference.
        const QString password = parameters().value(u"password").toString();
        if (hasVariableReferenceForm(password)) account.appendNew(QStringLiteral("password"), password);
    }
    return std::optional<Dictionary>(std::move(account));
}

}  // namespace halverd
