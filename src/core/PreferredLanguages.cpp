#include "core/PreferredLanguages.h"

#include <unicode/uscript.h>

#include <cstdlib>

namespace halverd {

namespace {

QString environment(const char* name) { return QString::fromLocal8Bit(std::getenv(name)); }

// The four-letter script code that a locale name's modifier names ("latin" -> "Latn",
// "cyrillic" -> "Cyrl"), or "" for a modifier that is no script ("euro", "valencia").
QString scriptOfModifier(const QString& modifier) {
    if (modifier.isEmpty()) return {};
    UScriptCode codes[4];
    UErrorCode status = U_ZERO_ERROR;
    // Only a script's own name counts: a modifier is never read as a locale (uscript_getCode
    // also answers for those), so a name with a locale's shape is checked against the name.
    const QByteArray name = modifier.toLatin1();
    const int count = uscript_getCode(name.constData(), codes, 4, &status);
    if (U_FAILURE(status) || count != 1 || codes[0] <= USCRIPT_COMMON) return {};
    const char* longName = uscript_getName(codes[0]);
    const char* shortName = uscript_getShortName(codes[0]);
    if (!longName || !shortName) return {};
    if (modifier.compare(QLatin1String(longName), Qt::CaseInsensitive) != 0 &&
        modifier.compare(QLatin1String(shortName), Qt::CaseInsensitive) != 0)
        return {};
    return QString::fromLatin1(shortName);
}

// A POSIX locale name ("sr_RS.UTF-8@latin") as a language identifier: the encoding goes, a
// script modifier becomes the identifier's script ("sr_Latn_RS"), other modifiers go.
QString stripLocaleName(QString name) {
    name = name.trimmed();
    QString script;
    if (qsizetype at = name.indexOf(u'@'); at >= 0) {
        script = scriptOfModifier(name.mid(at + 1));
        name.truncate(at);
    }
    if (qsizetype dot = name.indexOf(u'.'); dot >= 0) name.truncate(dot);
    if (name == u"C" || name == u"POSIX") return QStringLiteral("en");
    if (!script.isEmpty() && !name.isEmpty()) {
        const qsizetype end = name.indexOf(u'_');
        name.insert(end < 0 ? name.size() : end, u'_' + script);
    }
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

QByteArray languageEnvironment() {
    QByteArray state;
    state.reserve(256);
    // A variable's value never holds a NUL, so NUL parts them; an unset variable and an empty one
    // are read alike above and may look alike here.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(name)) state.append(value);
        state.append('\0');
    }
    return state;
}

}  // namespace halverd
