// `halverd languages`: the language menu's items, one a line, the default marked.
#include "action/QIMAddUser.h"
#include "action/QIMAddUserLanguage.h"
#include "host/Extensions.h"
#include "support/platform/PropertyList.h"
#include "support/toolkit/PopUpButton.h"

#include "support/CapturedOutput.h"
#include "support/Environment.h"
#include "support/QtPrinting.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace halverd {
namespace {

using testing_support::capturedOutput;
using testing_support::LanguageEnvironment;
using testing_support::ScopedEnvironment;

class LanguagesCommand : public testing::Test {
protected:
    // Runs the command with a list file holding `identifiers`; answers its standard output.
    QString run(const Array& identifiers, const QStringList& args = {}) {
        const QString path = dir.filePath(QStringLiteral("languages.plist"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(dataFromPropertyList(Value(identifiers), PropertyListFormat::Xml));
        file.close();
        // The setting stays for the rest of the test, so the form can build the same menu.
        setting.reset();
        setting = std::make_unique<ScopedEnvironment>(
            std::initializer_list<std::pair<const char*, const char*>>{{kLanguageListVariable, path.toUtf8().constData()}});
        QByteArray out = capturedOutput(stdout, [&] { status = host::languagesCommand(args); });
        return QString::fromUtf8(out);
    }

    QTemporaryDir dir;
    std::unique_ptr<ScopedEnvironment> setting;
    int status = -1;
};

TEST_F(LanguagesCommand, OneLineAnItemWithTheDefaultMarked) {
    struct Case { const char* language; Array identifiers; const char* expected; };
    const Case cases[] = {
        {"de", {"en", "de", "fr"}, "en\tEnglisch\nde\tDeutsch\tdefault\nfr\tFranz\u00f6sisch\n"},
        // Only the first of two items with the default identifier is the one the form selects.
        {"de_DE", {"de", "de_DE", "de-DE"}, "de\tDeutsch\nde_DE\tDeutsch (Deutschland)\tdefault\nde_DE\tDeutsch (Deutschland)\n"},
        {"ja", {"en", "qqq"}, "en\t\u82f1\u8a9e\n"},  // no default in the menu, no name for "qqq"
        {"en", {}, ""},
    };
    for (const Case& c : cases) {
        LanguageEnvironment environment(c.language);
        EXPECT_EQ(run(c.identifiers), QString::fromUtf8(c.expected)) << c.language;
        EXPECT_EQ(status, 0);
    }
}

TEST_F(LanguagesCommand, ListsWhatTheFormsMenuShows) {
    LanguageEnvironment environment("fr", "de_DE.UTF-8");
    const Array identifiers = {"pt-br", "zh_Hant", "he", "iw", "qqq", "en_GB"};
    const QStringList lines = run(identifiers).split(u'\n', Qt::SkipEmptyParts);

    QIMAddUser action;
    PopUpButton button;
    action._languageButton = &button;
    action.buildLanguagesMenu();
    ASSERT_EQ(lines.size(), button.numberOfItems());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const MenuItem& item = button.menu().items()[size_t(i)];
        EXPECT_TRUE(lines[i].startsWith(item.representedObject.toString() + u'\t' + item.title)) << lines[i].toStdString();
    }
}

TEST_F(LanguagesCommand, HelpAndBadUsage) {
    QString help = run({}, {QStringLiteral("--help")});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(help.startsWith(u"usage: halverd languages")) << help.toStdString();
    EXPECT_TRUE(help.contains(QString::fromUtf8(kLanguageListVariable)));

    QByteArray error = capturedOutput(stderr, [&] { EXPECT_EQ(run({"en"}, {QStringLiteral("--bogus")}), u""); });
    EXPECT_EQ(status, 2);
    EXPECT_EQ(error.count('\n'), 1);
    EXPECT_TRUE(error.contains("--bogus")) << error.constData();
}

}  // namespace
}  // namespace halverd
