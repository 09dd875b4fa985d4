#pragma once
// Finding and loading action plug-ins. A plug-in is a bundle folder NAME.halverdaction holding
// definition.plist, whose "library" names the run module, a shared library in the same folder
// that exports `halverd_create_action`, and "formLibrary" (optional) the form module that exports
// `halverd_create_form_action` (src/core/PluginInterface.h). The commands load run modules
// only; a loader made for the editor makes its actions from the form modules.
//
// Bundles are looked for in the folders of HALVERD_PLUGIN_PATH (colon-separated) or, when it is
// not set, in the installed plug-in folder and then the build tree's. The first bundle found for
// an identifier hides later ones with the same identifier. Definitions are read in that order as
// far as a request needs: a lookup by identifier stops at the first bundle that has it.

#include "core/Bundle.h"
#include "core/BundleAction.h"
#include "core/PluginInterface.h"
#include "core/Expected.h"
#include "core/Value.h"

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace halverd {

class PluginLoader {
public:
    // The folders searched, in order.
    static QStringList defaultSearchPath();

    // Which modules the actions are made from.
    enum class Modules { Run, Form };

    explicit PluginLoader(QStringList searchPath = defaultSearchPath(), Modules modules = Modules::Run);
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    const QStringList& searchPath() const { return searchPath_; }

    // Every bundle found, in search order, one for each identifier.
    const std::vector<std::shared_ptr<Bundle>>& bundles();
    std::shared_ptr<Bundle> bundleWithIdentifier(const QString& identifier);

    // A new action of the plug-in with the identifier: made from `stored` parameters (as read
    // from a document) or, without them, from the definition's first values. A one-line fault
    // when there is no such plug-in or it does not load.
    Expected<std::shared_ptr<BundleAction>> createAction(const QString& identifier,
                                                         const std::optional<Dictionary>& stored);

private:
    // Reads the next bundle of the search path into `bundles_`: true when one was added, false
    // when every folder has been read.
    bool scanNext();
    std::shared_ptr<Bundle> foundWithIdentifier(const QString& identifier) const;
    Expected<PluginFactory> factoryFor(const std::shared_ptr<Bundle>& bundle);
    Expected<PluginFactory> loadFactory(const std::shared_ptr<Bundle>& bundle, const char* libraryKey,
                                        const char* symbol);

    QStringList searchPath_;
    Modules modules_;
    // Where the scan has come: the folder of the search path, and the names in it still to read.
    qsizetype nextFolder_ = 0;
    QString folder_;
    QStringList names_;
    std::vector<std::shared_ptr<Bundle>> bundles_;
    // Loaded libraries stay loaded for the life of the process: the actions' code lives there.
    std::map<QString, PluginFactory> factories_;
};

}  // namespace halverd
