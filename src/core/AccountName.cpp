/*
 * Tests a login name against fixed limits first and a regular expression last, so no rule passed
 * in can admit a name that the fixed limits refuse.
 */
#include "core/AccountName.h"

#include "core/UserNameSuggestion.h"

#include <QRegularExpression>

namespace halverd {

bool isValidAccountName(const QString& name, const QString& rule) {
    if (name.isEmpty() || name.toUtf8().size() > kMaxUnixNameLength || name.startsWith(u'-')) return false;
    if (name == u"." || name == u".." || name == u"root") return false;
    for (QChar c : name)
        if (c == u':' || c == u'/' || c.isSpace() || c.category() == QChar::Other_Control) return false;
    QRegularExpression expression(rule);
    if (rule.isEmpty() || !expression.isValid()) expression.setPattern(QString::fromLatin1(kAccountNameRule));
    // match() is satisfied by a part of the name, so a rule needs its own ^ and $: "[a-z]" alone
    // accepts "9a".
    return expression.match(name).hasMatch();
}

}  // namespace halverd
