// The form's side of the action: what happens when the view opens and closes, and how the
// parameters are brought up to date from the form. With no form open (headless), every field,
// the well and the pop-up are none, and none of them stores anything.
#include "action/QIMAddUser.h"

namespace halverd {

bool QIMAddUser::initWithDefinition(const Dictionary& definition, bool fromArchive) {
    return BundleAction::initWithDefinition(definition, fromArchive);
}

void QIMAddUser::opened() { BundleAction::opened(); }

void QIMAddUser::closed() {
    retainedAssistant_.reset();
    _uppController.reset();
    BundleAction::closed();
}

void QIMAddUser::updateParameters() {
    validateParameters();
    doPasswordMagic();
    // The picture well's path and the language pop-up's choice are copied while the form is open.
    BundleAction::updateParameters();
}

void QIMAddUser::validateParameters() {
    // The password field's text is copied while the form is open; without a field nothing is stored.
    if (!passwordTextField) return;
}

void QIMAddUser::controlTextDidEndEditing(TokenTextField* object) {
    if (!object || object != userName) return;
}

void QIMAddUser::pickUserPicture(void* /*sender*/) {
    if (!_uppController) return;
}

}  // namespace halverd
