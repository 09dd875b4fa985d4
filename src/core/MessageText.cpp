/*
 * Rewrites text one UTF-16 unit at a time, replacing characters that could break or reorder a line
 * with visible escapes.
 */
#include "core/MessageText.h"

namespace halverd {

namespace {

bool isBidirectionalControl(char16_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

QString escapedForMessage(const QString& text) {
    QString escaped;
    escaped.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // The named escapes come before the category test, because these three are control
        // characters too and would otherwise come out as "\x0a" and the like.
        if (u == u'\n') escaped += QStringLiteral("\\n");
        else if (u == u'\r') escaped += QStringLiteral("\\r");
        else if (u == u'\t') escaped += QStringLiteral("\\t");
        else if (c.category() == QChar::Other_Control) escaped += QStringLiteral("\\x%1").arg(int(u), 2, 16, QChar(u'0'));
        else if (u == 0x2028 || u == 0x2029 || isBidirectionalControl(u))
            escaped += QStringLiteral("\\u{%1}").arg(int(u), 4, 16, QChar(u'0'));
        else escaped += c;
    }
    return escaped;
}

}  // namespace halverd
