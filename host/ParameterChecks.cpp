// The form's rules for the name parameters that `halverd set` writes: the very formatters the
// form's fields use decide, so the command line and the form never disagree.
#include "host/Commands.h"


#include "formatting/QIMFormatter.h"
#include "support/platform/LocaleServices.h"
#include "support/platform/PropertyList.h"
#include "support/platform/UserNameSuggestion.h"

namespace halverd::host {

namespace {

// How the refused character at `at` shows in a message: itself when it is printable, and its
// code point (a character outside the basic plane is one character, not two halves).
QString describeCharacter(const QString& text, qsizetype at) {
    char32_t c = text[at].unicode();
    QString character = text.mid(at, 1);
    if (text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
        c = QChar::surrogateToUcs4(text[at], text[at + 1]);
        character = text.mid(at, 2);
    }
    const QString code = QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
    if (c == U' ') return QStringLiteral("a space (U+0020)");
    if (QChar::isPrint(c) && !QChar::isSpace(c)) return QStringLiteral("\"%1\" (%2)").arg(character, code);
    return code;
}

std::optional<QString> refusal(const QString& value, QIMFormatter& formatter,
                               const QString& kind, const QString& allowed) {
    if (formatter.isPartialStringValid(value, nullptr, nullptr)) return std::nullopt;
    if (int64_t(value.size()) > formatter.maxLength())
        return QStringLiteral("a %1 holds at most %2 characters (UTF-16 units); this one has %3")
            .arg(kind, QString::number(formatter.maxLength()), QString::number(value.size()));
    if (formatter.enforcesCharacterSet() && formatter.characterSet()) {
        std::optional<qsizetype> at = formatter.characterSet()->invertedSet().indexOfFirstCharacterIn(value);
        if (at)
            return QStringLiteral("%1 is not allowed in a %2 (at position %3); %4")
                .arg(describeCharacter(value, *at), kind, QString::number(*at + 1), allowed);
    }
    return QStringLiteral("not a valid %1").arg(kind);
}

}  // namespace

// A control character other than a tab or a line end, which an XML document cannot hold: the
// workflow and the run's items would then be read by no standard XML reader.
std::optional<QString> xmlRefusal(const QString& value) {
    const std::optional<qsizetype> i = firstCharacterXmlCannotHold(value);
    if (!i) return std::nullopt;
    return QStringLiteral("%1 (at position %2) cannot be kept in an XML document; only tabs and line ends "
                          "may stand among the control characters")
        .arg(describeCharacter(value, *i), QString::number(*i + 1));
}

std::optional<QString> checkStringParameter(const QString& key, const QString& value) {
    if (key == u"userName") {
        auto formatter = QIMFormatter::maxLengthFormatter(256);
        if (auto reason = refusal(value, *formatter, QStringLiteral("full name"), QString())) return reason;
    } else if (key == u"shortName") {
        auto formatter = QIMFormatter::unixNameFormatter();
        return refusal(value, *formatter, QStringLiteral("short name"),
                       QStringLiteral("use only the letters a-z and A-Z, the digits 0-9, \"_\" and \"-\""));
    } else if (key == u"password") {
        // The password is stored only encrypted; nothing of it is described.
        return std::nullopt;
    } else if (key == u"userLanguage" && !value.isEmpty()) {
        // The form offers only languages it can name, and stores their canonical identifiers.
        const QString canonical = LocaleServices::canonicalLocaleIdentifierFromString(value);
        if (!LocaleServices::autoupdatingCurrentLocale().displayNameForKey(LocaleKey::Identifier, canonical))
            return QStringLiteral("'%1' names no language (the form's languages: 'halverd languages')").arg(value);
    }
    return xmlRefusal(value);
}

QString storedStringParameter(const QString& key, const QString& value) {
    if (key == u"userLanguage" && !value.isEmpty()) return LocaleServices::canonicalLocaleIdentifierFromString(value);
    return value;
}

std::optional<QString> suggestShortName(const QString& fullName) {
    std::optional<QString> suggestion = suggestUnixNameUsingString(fullName);
    if (!suggestion) return std::nullopt;
    return suggestion->toLower();
}

}  // namespace halverd::host
