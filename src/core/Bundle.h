#pragma once
// A bundle: a folder that holds an action's definition, its library and its resources
// (images, localized texts). Bundles are found by path, and by the class whose code they hold.
//
// Layout of an action bundle (NAME.halverdaction/):
//   definition.plist            {"bundleIdentifier", "name", "library", "parameters": {...}}
//   lib*.so                     the plug-in library named by "library"
//   Resources/                  images and other resources, found by name and type
//   Resources/locale/LANG/LC_MESSAGES/Localizable.mo   localized texts (gettext catalogs)

#include "core/Expected.h"
#include "core/Value.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <vector>

namespace halverd {

class MessageCatalog;

class Bundle {
public:
    // A bundle over a folder. The definition is read from definition.plist when it exists, and
    // its "bundleIdentifier" names the bundle. A one-line fault when the
    // folder does not exist or its definition.plist is not a dictionary property list.
    static Expected<std::shared_ptr<Bundle>> bundleWithPath(const QString& path);
    // The same for a folder whose definition.plist the caller has read (the plug-in loader,
    // which takes a folder for a bundle only when that file is there): `bytes` are its contents.
    static Expected<std::shared_ptr<Bundle>> bundleWithDefinition(const QString& path, const QByteArray& bytes);
    // A bundle with an explicit identifier and resource folder (tests, the support library).
    static std::shared_ptr<Bundle> make(const QString& identifier, const QString& bundlePath,
                                        Dictionary definition = {});
    // A bundle whose resources lie in the folder itself rather than in its Resources folder
    // (the host's data folder: locale/LANG/LC_MESSAGES/halverd.mo).
    static std::shared_ptr<Bundle> makeWithResourcesAt(const QString& identifier, const QString& folder);

    // The bundle that holds the code of a class, as registered by the library that defines it;
    // none when the class was never registered.
    static std::shared_ptr<Bundle> bundleForClass(std::type_index type);
    template <typename T>
    static std::shared_ptr<Bundle> bundleForClass() {
        return bundleForClass(typeid(T));
    }
    static void registerClass(std::type_index type, std::shared_ptr<Bundle> bundle);

    QString bundleIdentifier() const { return identifier_; }
    QString bundlePath() const { return path_; }
    QString resourcePath() const;
    const Dictionary& definition() const { return definition_; }
    // The definition's "name" in the user's language, where the bundle's catalog has it.
    QString localizedName() const;

    // The full path of a resource "NAME.TYPE" (TYPE may be empty), or "" when there is none.
    QString pathForResource(const QString& name, const QString& type) const;

    // The localized text of a key in the user's preferred languages. A key without a text yields
    // `value` when that is not empty, otherwise the key itself. `table` names the catalog;
    // empty means the default one ("Localizable").
    QString localizedStringForKey(const QString& key, const QString& value, const QString& table) const;
    // The text of a message with plural forms for the count `n`, in the form the language's
    // rule gives; with no catalog that has it, `key` for 1 and `pluralKey` otherwise (English).
    QString localizedStringForKey(const QString& key, const QString& pluralKey, unsigned long n,
                                  const QString& table) const;

private:
    Bundle() = default;
    std::optional<QString> catalogText(
        const QString& table, const std::function<std::optional<QString>(const MessageCatalog&)>& lookUp) const;
    // The catalogs that a lookup in the table tries, in order, while the language environment
    // stays as it was when they were chosen.
    struct CatalogChoice {
        std::shared_ptr<const MessageCatalog> catalog;
        bool english = false;  // the last one to try: its lack of a text is the answer
    };
    struct CatalogOrder {
        QByteArray environment;  // languageEnvironment() when the order was made
        std::shared_ptr<const std::vector<CatalogChoice>> choices;
    };
    std::shared_ptr<const std::vector<CatalogChoice>> catalogOrder(const QString& table) const;
    QString identifier_;
    QString path_;
    QString resourcePath_;  // empty: path_/Resources
    Dictionary definition_;
    mutable std::mutex catalogOrderMutex_;
    mutable std::map<QString, CatalogOrder> catalogOrders_;  // by table
};

}  // namespace halverd
