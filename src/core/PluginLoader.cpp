/*
 * Finds action plug-ins in the search folders and makes actions from them, doing no more work than
 * a request needs. The scan adds one bundle per step and keeps its place between calls, so a
 * lookup goes on where the last one stopped. To make an action, the bundle is looked up, its
 * library loaded and its factory found, the factory called, and the new action given its
 * parameters. The scan position, the bundles found and the factories loaded are state that all
 * later calls on the loader share.
 */
#include "core/PluginLoader.h"

#include "core/FileManager.h"
#include "core/InstallPaths.h"
#include "core/HostText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

#include <cstdlib>

namespace halverd {

namespace {
const QString kBundleSuffix = QStringLiteral(".halverdaction");
}

QStringList PluginLoader::defaultSearchPath() {
    const char* fromEnvironment = std::getenv("HALVERD_PLUGIN_PATH");
    if (fromEnvironment && *fromEnvironment) {
        QStringList folders = QString::fromLocal8Bit(fromEnvironment).split(u':', Qt::SkipEmptyParts);
        // A value of colons alone, such as ":", leaves no folder and falls through to the default
        // like an unset variable.
        if (!folders.isEmpty()) return folders;
    }
    return {paths::pluginDirectory()};
}

PluginLoader::PluginLoader(QStringList searchPath, Modules modules)
    : searchPath_(std::move(searchPath)), modules_(modules) {}

// The place is kept in nextFolder_, folder_ and names_. A name is taken off the list before it is
// judged, so each `continue` below moves on to the next one and no name is read twice.
bool PluginLoader::scanNext() {
    for (;;) {
        // A loop, since a folder that is empty or missing lists no names and the next must then be
        // opened.
        while (names_.isEmpty()) {
            if (nextFolder_ >= searchPath_.size()) return false;
            folder_ = searchPath_[nextFolder_++];
            // Filtered here rather than by a name filter, which QDir turns into a regular
            // expression compiled at every start.
            names_ = QDir(folder_).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        }
        const QString name = names_.takeFirst();
        if (!name.endsWith(kBundleSuffix)) continue;
        const QString path = QDir(folder_).filePath(name);
        // A folder is a bundle only with a definition.plist that is a regular file (or a link
        // to one); that file is read in the same look, with no look at it before.
        std::optional<QByteArray> definition =
            FileManager::contentsOfRegularFileAtPath(path + QStringLiteral("/definition.plist"));
        // A folder that fails here or in the checks below is passed over without a fault, and its
        // identifier stays free for a bundle in a later folder.
        if (!definition) continue;
        Expected<std::shared_ptr<Bundle>> found = Bundle::bundleWithDefinition(path, *definition);
        if (!found) continue;
        std::shared_ptr<Bundle> bundle = std::move(*found);
        if (bundle->bundleIdentifier().isEmpty()) continue;
        // This keeps identifiers unique in bundles_, with the earliest in search order winning.
        if (foundWithIdentifier(bundle->bundleIdentifier())) continue;
        bundles_.push_back(std::move(bundle));
        return true;
    }
}

std::shared_ptr<Bundle> PluginLoader::foundWithIdentifier(const QString& identifier) const {
    for (const auto& bundle : bundles_)
        if (bundle->bundleIdentifier() == identifier) return bundle;
    return nullptr;
}

// Runs the scan to its end. From then on scanNext answers false at once, so the list no longer
// changes and a plug-in installed later is not seen by this loader.
const std::vector<std::shared_ptr<Bundle>>& PluginLoader::bundles() {
    while (scanNext()) {
    }
    return bundles_;
}

std::shared_ptr<Bundle> PluginLoader::bundleWithIdentifier(const QString& identifier) {
    if (std::shared_ptr<Bundle> found = foundWithIdentifier(identifier)) return found;
    // Bundles found later cannot hide one found before: the first with the identifier is it.
    while (scanNext())
        if (bundles_.back()->bundleIdentifier() == identifier) return bundles_.back();
    return nullptr;
}

// Only a success is remembered, under the bundle's path; a library that failed to load is tried
// again at the next request.
Expected<PluginFactory> PluginLoader::factoryFor(const std::shared_ptr<Bundle>& bundle) {
    auto it = factories_.find(bundle->bundlePath());
    if (it != factories_.end()) return it->second;
    // An action without a form module shows no form in the editor; it still runs.
    const bool withForm = modules_ == Modules::Form && bundle->definition().contains(u"formLibrary");
    Expected<PluginFactory> factory = withForm ? loadFactory(bundle, "formLibrary", kPluginFormFactorySymbol)
                                               : loadFactory(bundle, "library", kPluginFactorySymbol);
    if (factory) factories_.emplace(bundle->bundlePath(), *factory);
    return factory;
}

Expected<PluginFactory> PluginLoader::loadFactory(const std::shared_ptr<Bundle>& bundle, const char* libraryKey,
                                                  const char* symbol) {
    auto fail = [](const QString& why) { return Fault{why}; };
    const QString library = bundle->definition().value(QString::fromLatin1(libraryKey)).toString();
    // The library is a file of the bundle itself, never a path elsewhere.
    if (library.isEmpty() || library.contains(u'/') || library == QStringLiteral("..") ||
        library == QStringLiteral("."))
        return fail(host::text("the plug-in %1 names no library file of its own").arg(bundle->bundlePath()));
    const QString path = bundle->bundlePath() + u'/' + library;
    if (!QFileInfo(path).isFile()) return fail(host::text("the plug-in library %1 is missing").arg(path));
    // RTLD_NOW resolves the functions at load, so a missing one is a fault here and not a crash
    // while an action runs. RTLD_LOCAL keeps the symbols of one plug-in from serving another, as
    // they all export the same factory name.
    void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* raw = dlerror();
        QString why = QString::fromLocal8Bit(raw ? raw : "unknown error");
        // The loader's message often begins with the path, which the fault names already:
        // "/p/a.so: undefined symbol" is cut to "undefined symbol".
        if (why.startsWith(path + QStringLiteral(": "))) why = why.mid(path.size() + 2);
        return fail(host::text("cannot load %1: %2").arg(path, why));
    }
    auto factory = reinterpret_cast<PluginFactory>(dlsym(handle, symbol));
    if (!factory) {
        // Nothing from the library is in use yet, so it can go. On success the handle is dropped
        // without a dlclose, which keeps the factory's address valid.
        dlclose(handle);
        return fail(host::text("%1 does not export %2").arg(path, QString::fromLatin1(symbol)));
    }
    return factory;
}

Expected<std::shared_ptr<BundleAction>> PluginLoader::createAction(const QString& identifier,
                                                                   const std::optional<Dictionary>& stored) {
    std::shared_ptr<Bundle> bundle = bundleWithIdentifier(identifier);
    if (!bundle)
        return Fault{host::text("no plug-in for \"%1\" (searched %2)")
                         .arg(identifier, searchPath_.isEmpty() ? host::text("nothing") : searchPath_.join(u':'))};
    const PluginFactory factory = HALVERD_TRY(factoryFor(bundle));
    PluginContext context;
    context.bundle = bundle;
    // The shared pointer takes ownership at once, so an action that refuses its parameters below
    // is deleted on return.
    std::shared_ptr<BundleAction> action(factory(&context));
    if (!action) return Fault{host::text("the plug-in for \"%1\" made no action").arg(identifier)};
    // Stored parameters count even when the dictionary is empty; the definition's values are then
    // not mixed in.
    const bool fromArchive = stored.has_value();
    Dictionary parameters;
    if (fromArchive) {
        parameters = *stored;
    } else if (const Value* first = bundle->definition().find(u"parameters"); first && first->dictionary()) {
        // Without a "parameters" dictionary in the definition the action starts from an empty one.
        parameters = *first->dictionary();
    }
    if (!action->initWithDefinition(Dictionary{{QStringLiteral("parameters"), std::move(parameters)}}, fromArchive))
        return Fault{host::text("the action \"%1\" refused its parameters").arg(identifier)};
    return action;
}

}  // namespace halverd
