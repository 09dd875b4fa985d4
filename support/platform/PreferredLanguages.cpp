#include "support/platform/PreferredLanguages.h"

#include <cstdlib>

namespace halverd {

namespace {

QString environment(const char* name) { return QString::fromLocal8Bit(std::getenv(name)); }

QString stripLocaleName(QString name) {
    name = name.trimmed();
    if (qsizetype at = name.indexOf(u'@'); at >= 0) name.truncate(at);
    if (qsizetype dot = name.indexOf(u'.'); dot >= 0) name.truncate(dot);
    if (name == u"C" || name == u"POSIX") return QStringLiteral("en");
    return name;
}

}  // namespace

QStringList preferredLanguagesFromEnvironment() {
    QStringList raw;
    QString locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = environment(name);
        if (!locale.isEmpty()) break;
    }
    // LANGUAGE counts whatever the locale is, also a "C" one: containers rarely have the user's
    // locale generated, and the user's choice of language must hold all the same.
    raw += environment("LANGUAGE").split(u':', Qt::SkipEmptyParts);
    if (!locale.isEmpty()) raw += locale;

    QStringList result;
    for (const QString& entry : raw) {
        QString id = stripLocaleName(entry);
        if (!id.isEmpty() && !result.contains(id)) result += id;
    }
    if (result.isEmpty()) result += QStringLiteral("en");
    return result;
}

}  // namespace halverd
