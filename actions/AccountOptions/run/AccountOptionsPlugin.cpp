// The plug-in's entry point: the one exported factory that the host finds with dlsym.
#include "actions/AccountOptions/run/AccountOptionsAction.h"
#include "core/PluginInterface.h"

extern "C" HALVERD_PLUGIN_EXPORT halverd::BundleAction* halverd_create_action(const halverd::PluginContext* context) {
    return halverd::createPluginAction<halverd::AccountOptionsAction>(context);
}
