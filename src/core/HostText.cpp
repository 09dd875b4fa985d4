/*
 * Looks up the host's messages by their English text in one bundle that the whole process shares.
 * The catalog chooses a plural form first, and the number is put into it afterwards.
 */
#include "core/HostText.h"

#include "core/Bundle.h"
#include "core/InstallPaths.h"

namespace halverd::host {

std::shared_ptr<Bundle> bundle() {
    static const std::shared_ptr<Bundle> theBundle =
        Bundle::makeWithResourcesAt(QStringLiteral("com.zelmor.halverd"), paths::dataDirectory());
    return theBundle;
}

QString text(const QString& english) {
    return bundle()->localizedStringForKey(english, QString(), QString::fromLatin1(kCatalogName));
}

QString text(const char* english) { return text(QString::fromUtf8(english)); }

QString plural(const char* singular, const char* pluralText, qint64 n) {
    // A negative count takes the form of its size, as gettext's unsigned count would not.
    const unsigned long count = static_cast<unsigned long>(n < 0 ? -n : n);
    QString form = bundle()->localizedStringForKey(QString::fromUtf8(singular), QString::fromUtf8(pluralText), count,
                                                   QString::fromLatin1(kCatalogName));
    // The number goes in with its sign: for n = -1 the form is chosen with count 1, but the text
    // shows "-1".
    return form.replace(QStringLiteral("%1"), QString::number(n));
}

}  // namespace halverd::host
