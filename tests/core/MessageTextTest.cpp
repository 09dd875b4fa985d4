// Outside text inside a one-line message.
#include "core/MessageText.h"

#include "support/QtPrinting.h"

#include <gtest/gtest.h>

namespace halverd {
namespace {

TEST(MessageText, ControlCharactersAreEscapedAndTheRestStays) {
    const std::pair<QString, QString> cases[] = {
        {"jane", "jane"},
        {QStringLiteral("Jöhn Dœ 王 /mnt/a b\\n"), QStringLiteral("Jöhn Dœ 王 /mnt/a b\\n")},
        {"a\nb", "a\\nb"},
        {"a\r\tb", "a\\r\\tb"},
        {QString::fromLatin1("\x1b[2Kroot\x7f", 9), "\\x1b[2Kroot\\x7f"},
        {QString(QChar(0)) + u'x', "\\x00x"},
        {QString(QChar(0x85)), "\\x85"},
        {QString(QChar(0x2028)) + QChar(0x202E) + QChar(0x2066), "\\u{2028}\\u{202e}\\u{2066}"},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(escapedForMessage(text), escaped) << text.toStdString();
        EXPECT_EQ(escapedForMessage(escaped), escaped) << "escaping twice changes nothing";
    }
}

}  // namespace
}  // namespace halverd
