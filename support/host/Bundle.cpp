/*
 * Builds bundles and keeps a process-wide map from C++ types to them, guarded by one mutex. A type
 * must be registered before a lookup can find its bundle; until then the answer is null.
 */
#include "support/host/Bundle.h"

#include <QDir>
#include <QFileInfo>

namespace halverd {

namespace {
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
// The map is created on first use, which lets static initialisers register types. Hold
// registryMutex while using the reference.
std::map<std::type_index, std::shared_ptr<Bundle>>& registry() {
    static std::map<std::type_index, std::shared_ptr<Bundle>> r;
    return r;
}
}  // namespace

std::shared_ptr<Bundle> Bundle::make(const QString& identifier, const QString& bundlePath, Dictionary definition) {
    std::shared_ptr<Bundle> b(new Bundle());
    b->identifier_ = identifier;
    b->path_ = bundlePath;
    b->definition_ = std::move(definition);
    return b;
}

std::shared_ptr<Bundle> Bundle::bundleForClass(std::type_index type) {
    std::lock_guard lock(registryMutex());
    auto it = registry().find(type);
    return it == registry().end() ? nullptr : it->second;
}

void Bundle::registerClass(std::type_index type, std::shared_ptr<Bundle> bundle) {
    std::lock_guard lock(registryMutex());
    registry()[type] = std::move(bundle);
}

QString Bundle::resourcePath() const { return path_ + QStringLiteral("/Resources"); }

QString Bundle::pathForResource(const QString& name, const QString& type) const {
    QString file = type.isEmpty() ? name : name + u'.' + type;
    QString path = resourcePath() + u'/' + file;
    // A missing file or a directory gives a null string.
    return QFileInfo(path).isFile() ? path : QString();
}

}  // namespace halverd
