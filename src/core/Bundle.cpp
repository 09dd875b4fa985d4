#include "core/Bundle.h"

#include "core/FileManager.h"
#include "core/MessageCatalog.h"
#include "core/PropertyList.h"
#include "core/PreferredLanguages.h"
#include "core/HostText.h"

#include <QDir>
#include <QFileInfo>

namespace halverd {

namespace {
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
std::map<std::type_index, std::shared_ptr<Bundle>>& registry() {
    static std::map<std::type_index, std::shared_ptr<Bundle>> r;
    return r;
}
}  // namespace

namespace {

QString definitionPathIn(const QString& bundlePath) { return bundlePath + QStringLiteral("/definition.plist"); }

// The folder as an absolute path; one that is already is taken as it is, without a look at the
// working folder.
QString absoluteFolder(const QString& path) {
    return QDir::isAbsolutePath(path) ? QDir::cleanPath(path) : QFileInfo(path).absoluteFilePath();
}

}  // namespace

Expected<std::shared_ptr<Bundle>> Bundle::bundleWithPath(const QString& path) {
    QFileInfo folder(path);
    if (!folder.isDir()) return Fault{host::text("%1: no such bundle folder").arg(path)};
    const QString bundlePath = folder.absoluteFilePath();
    const QString definitionPath = definitionPathIn(bundlePath);
    if (!QFileInfo::exists(definitionPath)) return make(QString(), bundlePath);
    auto bytes = FileManager::contentsAtPath(definitionPath);
    if (!bytes) return Fault{host::text("%1: cannot be read").arg(definitionPath)};
    return bundleWithDefinition(bundlePath, *bytes);
}

Expected<std::shared_ptr<Bundle>> Bundle::bundleWithDefinition(const QString& path, const QByteArray& bytes) {
    const QString bundlePath = absoluteFolder(path);
    const QString definitionPath = definitionPathIn(bundlePath);
    Expected<Value> root = propertyListFromData(bytes);
    if (!root) return Fault{host::text("%1: not a property list (%2)").arg(definitionPath, root.faultText())};
    const Dictionary* dictionary = root->dictionary();
    if (!dictionary)
        return Fault{host::text("%1: the definition is a %2, not a dictionary")
                         .arg(definitionPath, QString::fromLatin1(root->typeName()))};
    QString identifier = dictionary->value(u"bundleIdentifier").toString();
    return make(identifier, bundlePath, *dictionary);
}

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

std::shared_ptr<Bundle> Bundle::makeWithResourcesAt(const QString& identifier, const QString& folder) {
    auto b = make(identifier, folder);
    b->resourcePath_ = folder;
    return b;
}

QString Bundle::resourcePath() const {
    return resourcePath_.isEmpty() ? path_ + QStringLiteral("/Resources") : resourcePath_;
}

QString Bundle::pathForResource(const QString& name, const QString& type) const {
    QString file = type.isEmpty() ? name : name + u'.' + type;
    QString path = resourcePath() + u'/' + file;
    return QFileInfo(path).isFile() ? path : QString();
}

// The catalogs are tried in the user's order of languages, each language first with its
// region and then without it ("de_DE", then "de"), and English last; the first that has a text
// for the message gives it. The order is made again only when the language environment changed:
// nearly every refusal of an input words its reason through here.
std::shared_ptr<const std::vector<Bundle::CatalogChoice>> Bundle::catalogOrder(const QString& table) const {
    const QString tableName = table.isEmpty() ? QStringLiteral("Localizable") : table;
    const QByteArray environment = languageEnvironment();
    std::lock_guard lock(catalogOrderMutex_);
    CatalogOrder& order = catalogOrders_[tableName];
    if (order.choices && order.environment == environment) return order.choices;

    QStringList candidates;
    auto add = [&](const QString& language) {
        if (!language.isEmpty() && !candidates.contains(language)) candidates.append(language);
    };
    for (QString language : preferredLanguagesFromEnvironment()) {
        // Catalog folders are named "de_DE"; a language tag may be written "de-DE".
        language.replace(u'-', u'_');
        add(language);
        qsizetype cut = language.indexOf(u'_');
        if (cut > 0) add(language.left(cut));
    }
    add(QStringLiteral("en"));
    auto choices = std::make_shared<std::vector<CatalogChoice>>();
    const QString folder = resourcePath() + QStringLiteral("/locale/");
    for (const QString& language : candidates) {
        // A language identifier never names a path outside the bundle's catalogs.
        if (language.contains(u'/') || language.startsWith(u'.')) continue;
        auto catalog = MessageCatalog::catalogAtPath(folder + language + QStringLiteral("/LC_MESSAGES/") + tableName +
                                                     QStringLiteral(".mo"));
        // The keys are English: where the user's list reaches English, a text that the English
        // catalog lacks is the key itself, never a later language's.
        const bool english = language == u"en" || language.startsWith(u"en_");
        if (!catalog) {
            if (english && language == u"en") break;
            continue;
        }
        choices->push_back({std::move(catalog), english});
        if (english) break;
    }
    order.environment = environment;
    order.choices = std::move(choices);
    return order.choices;
}

std::optional<QString> Bundle::catalogText(
    const QString& table, const std::function<std::optional<QString>(const MessageCatalog&)>& lookUp) const {
    const std::shared_ptr<const std::vector<CatalogChoice>> choices = catalogOrder(table);
    for (const CatalogChoice& choice : *choices) {
        if (auto text = lookUp(*choice.catalog)) return text;
        if (choice.english) return std::nullopt;
    }
    return std::nullopt;
}

QString Bundle::localizedName() const {
    const QString name = definition_.value(u"name").toString();
    return name.isEmpty() ? name : localizedStringForKey(name, name, QString());
}

// A key that no catalog has yields `value`, or the key itself.
QString Bundle::localizedStringForKey(const QString& key, const QString& value, const QString& table) const {
    auto text = catalogText(table, [&](const MessageCatalog& catalog) { return catalog.translation(key); });
    if (text) return *text;
    return value.isEmpty() ? key : value;
}

QString Bundle::localizedStringForKey(const QString& key, const QString& pluralKey, unsigned long n,
                                      const QString& table) const {
    auto text =
        catalogText(table, [&](const MessageCatalog& catalog) { return catalog.translation(key, pluralKey, n); });
    return text ? *text : MessageCatalog::englishForm(key, pluralKey, n);
}

}  // namespace halverd
