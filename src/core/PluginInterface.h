#pragma once
// The interface between the host and an action plug-in. A plug-in's run module exports one
// factory, `halverd_create_action`, which the host finds with dlsym after dlopen; its form module
// (loaded by the editor only) exports `halverd_create_form_action`, which makes the action with
// its form. The factory registers the
// plug-in's classes with its bundle (so that bundleForClass finds the plug-in's resources) and
// answers a new action, owned by the caller, or null.

#include "core/Bundle.h"
#include "core/BundleAction.h"

#include <memory>
#include <typeinfo>

#define HALVERD_PLUGIN_EXPORT __attribute__((visibility("default")))

namespace halverd {

inline constexpr int kPluginInterfaceVersion = 1;
inline constexpr const char* kPluginFactorySymbol = "halverd_create_action";
inline constexpr const char* kPluginFormFactorySymbol = "halverd_create_form_action";

struct PluginContext {
    int interfaceVersion = kPluginInterfaceVersion;
    std::shared_ptr<Bundle> bundle;
};

using PluginFactory = BundleAction* (*)(const PluginContext*);

// The factory's body: `Action` is the class made, `Classes` further classes of the plug-in whose
// resources live in its bundle.
template <typename Action, typename... Classes>
BundleAction* createPluginAction(const PluginContext* context) {
    if (!context || context->interfaceVersion != kPluginInterfaceVersion || !context->bundle) return nullptr;
    Bundle::registerClass(typeid(Action), context->bundle);
    (Bundle::registerClass(typeid(Classes), context->bundle), ...);
    auto* action = new Action();
    action->setBundle(context->bundle);
    return action;
}

}  // namespace halverd
