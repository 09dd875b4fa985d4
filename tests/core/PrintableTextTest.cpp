// Outside text inside a one-line message: escaped, never able to break or rewrite the line.
#include "core/PrintableText.h"

#include "support/QtPrinting.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace halverd {
namespace {

// Every expected text is also fed back in as input, so escaping has to leave its own output alone.
// That works because a backslash is not escaped: the second case keeps its backslash and "n" as
// they are. It also means that a real line feed and the two characters that stand for it give the
// same output.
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

TEST(PrintableText, AnErrorLineReachesStandardErrorAsOneEscapedLine) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("stderr");
    const int file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    // Keeps the real standard error so that it can be put back. Nothing between the two dup2()
    // calls may leave the test early, or later messages, gtest's failure reports among them, would
    // end up in the temporary file.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(file, STDERR_FILENO);
    printErrorLine(QStringLiteral("halverd: cannot write %1: gone").arg(QStringLiteral("/tmp/a\nb\x1b[2K")));
    printErrorLine(QStringLiteral("Jöhn"));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromLocal8Bit(written.readAll()),
              QStringLiteral("halverd: cannot write /tmp/a\\nb\\e[2K: gone\nJöhn\n"));
}

}  // namespace
}  // namespace halverd
