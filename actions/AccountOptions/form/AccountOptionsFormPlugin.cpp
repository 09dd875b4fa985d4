// The form module's entry point: the factory of the action with its form, which the editor finds
// with dlsym.
#include "actions/AccountOptions/form/AccountOptionsForm.h"
#include "core/PluginInterface.h"

extern "C" HALVERD_PLUGIN_EXPORT halverd::BundleAction* halverd_create_form_action(
    const halverd::PluginContext* context) {
    return halverd::createPluginAction<halverd::AccountOptionsForm>(context);
}
