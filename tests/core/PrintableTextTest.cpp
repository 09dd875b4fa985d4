// Outside text inside a one-line message: escaped, never able to break or rewrite the line.
#include "core/PrintableText.h"

#include "support/QtPrinting.h"

#include <gtest/gtest.h>

namespace halverd {
namespace {

TEST(PrintableText, ControlCharactersAreEscapedAndTheRestStays) {
    const std::pair<QString, QString> cases[] = {
        {"jane", "jane"},
        {QStringLiteral("Jöhn Dœ 王 /mnt/a b\\n"), QStringLiteral("Jöhn Dœ 王 /mnt/a b\\n")},
        {"a\nb", "a\\nb"},
        {"a\r\tb", "a\\r\\tb"},
        {QString::fromLatin1("\x1b[2Kroot\x7f", 9), "\\e[2Kroot\\x7f"},
        {QString(QChar(0)) + u'x', "\\x00x"},
        {QString(QChar(0x85)), "\\u0085"},
        {QString(QChar(0x2028)) + QChar(0x202E) + QChar(0x2066), "\\u2028\\u202e\\u2066"},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(printableText(text), escaped) << text.toStdString();
        EXPECT_EQ(printableText(escaped), escaped) << "escaping twice changes nothing";
    }
    EXPECT_EQ(printableLine(QStringLiteral("a\x1b b\n")), QStringLiteral("a\\e b\n")) << "a line keeps its end";
}

}  // namespace
}  // namespace halverd
