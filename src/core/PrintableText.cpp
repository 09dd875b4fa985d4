#include "core/PrintableText.h"

namespace halverd {

namespace {

bool isControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void appendEscape(QString& out, char16_t c) {
    switch (c) {
    case u'\t': out += QStringLiteral("\\t"); return;
    case u'\n': out += QStringLiteral("\\n"); return;
    case u'\r': out += QStringLiteral("\\r"); return;
    case u'\v': out += QStringLiteral("\\v"); return;
    case u'\f': out += QStringLiteral("\\f"); return;
    case u'\a': out += QStringLiteral("\\a"); return;
    case u'\b': out += QStringLiteral("\\b"); return;
    case 0x1B: out += QStringLiteral("\\e"); return;
    default: break;
    }
    const QString hex = QString::number(uint(c), 16).rightJustified(2, u'0');
    out += (c >= 0x80 ? QStringLiteral("\\u00") : QStringLiteral("\\x")) + hex;
}

}  // namespace

QString printableText(QStringView text) {
    qsizetype first = 0;
    while (first < text.size() && !isControl(text[first].unicode())) ++first;
    if (first == text.size()) return text.toString();
    QString out = text.left(first).toString();
    out.reserve(text.size() + 8);
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (isControl(c)) appendEscape(out, c);
        else out += QChar(c);
    }
    return out;
}

QString printableLine(QStringView line) {
    if (line.endsWith(u'\n')) return printableText(line.chopped(1)) + u'\n';
    return printableText(line);
}

}  // namespace halverd
