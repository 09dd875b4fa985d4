// The form module's entry point: the factory of the action with its form, which the editor finds
// with dlsym. The picture well's resources live in the action's bundle as well.
#include "actions/AddUser/form/picker/UPPImageView.h"
#include "actions/AddUser/form/QIMAddUserForm.h"
#include "core/PluginInterface.h"

extern "C" HALVERD_PLUGIN_EXPORT halverd::BundleAction* halverd_create_form_action(
    const halverd::PluginContext* context) {
    return halverd::createPluginAction<halverd::QIMAddUserForm, halverd::UPPImageView>(context);
}
