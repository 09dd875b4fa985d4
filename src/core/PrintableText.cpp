/*
 * Turns text into a form that can be shown on one line of a terminal, with control and reordering
 * characters written as escapes. One test decides which characters are escaped and one helper
 * writes the escape; the public functions differ only in how they treat the line end.
 */
#include "core/PrintableText.h"

#include "core/FileManager.h"

#include <unistd.h>

namespace halverd {

namespace {

// The control characters, and the characters that break a line or reorder what follows it on
// screen (the line and paragraph separators, the bidirectional controls).
bool isControl(char16_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    // Ordinary Latin, Greek and Cyrillic letters leave here, before the longer list of single
    // characters.
    if (c < 0x061C) return false;
    return c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

void appendEscape(QString& out, char16_t c) {
    switch (c) {
        case u'\t':
            out += QStringLiteral("\\t");
            return;
        case u'\n':
            out += QStringLiteral("\\n");
            return;
        case u'\r':
            out += QStringLiteral("\\r");
            return;
        case u'\v':
            out += QStringLiteral("\\v");
            return;
        case u'\f':
            out += QStringLiteral("\\f");
            return;
        case u'\a':
            out += QStringLiteral("\\a");
            return;
        case u'\b':
            out += QStringLiteral("\\b");
            return;
        case 0x1B:
            out += QStringLiteral("\\e");
            return;
        default:
            break;
    }
    if (c < 0x80) {
        out += QStringLiteral("\\x") + QString::number(uint(c), 16).rightJustified(2, u'0');
        return;
    }
    out += QStringLiteral("\\u") + QString::number(uint(c), 16).rightJustified(4, u'0');
}

}  // namespace

QString printableText(QStringView text) {
    // Text with nothing to escape, the usual case, is copied whole. Otherwise the part before the
    // first such character is copied and the rest goes unit by unit; surrogates are not in the
    // test's ranges, so pairs stay intact.
    qsizetype first = 0;
    while (first < text.size() && !isControl(text[first].unicode())) ++first;
    if (first == text.size()) return text.toString();
    QString out = text.left(first).toString();
    out.reserve(text.size() + 8);
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (isControl(c))
            appendEscape(out, c);
        else
            out += QChar(c);
    }
    return out;
}

// Only the last line feed is kept: one before it, as in "a\n\n", is written as an escape.
QString printableLine(QStringView line) {
    if (line.endsWith(u'\n')) return printableText(line.chopped(1)) + u'\n';
    return printableText(line);
}

void printErrorLine(QStringView line) {
    FileManager::writeAll(STDERR_FILENO, printableText(line).toLocal8Bit() + '\n');
}

}  // namespace halverd
