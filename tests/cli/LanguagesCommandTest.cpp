// `halverd languages`: the language menu's items, one a line, the default marked.
#include "actions/AddUser/form/QIMAddUserForm.h"
#include "actions/AddUser/run/QIMAddUserLanguage.h"
#include "cli/Commands.h"
#include "core/PropertyList.h"
#include "toolkit/PopUpButton.h"

#include "support/CapturedOutput.h"
#include "support/Environment.h"
#include "support/QtPrinting.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "support/ProgramRun.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <gtest/gtest.h>

namespace halverd {
namespace {

using testing_support::capturedOutput;
using testing_support::LanguageEnvironment;
using testing_support::ScopedEnvironment;

// Each run writes the list to one file in the test's own folder, points the variable at it and
// calls the command in this process, without starting the program. The exit status is left in
// `status`; the text is the return value.
class LanguagesCommand : public testing::Test {
protected:
    // Runs the command with a list file holding `identifiers`; answers its standard output.
    QString run(const Array& identifiers, const QStringList& args = {}) {
        const QString path = dir.filePath(QStringLiteral("languages.plist"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(dataFromPropertyList(Value(identifiers), PropertyListFormat::Xml));
        // Closed before the command runs: QFile buffers its writes, and the command reads the file
        // by its path.
        file.close();
        // The setting stays for the rest of the test, so the form can build the same menu.
        setting.reset();
        // Assigning over a live setting would build the new one before destroying the old, so the
        // old one's destructor would run last. With the reset above, the old setting has ended
        // before this one begins.
        setting = std::make_unique<ScopedEnvironment>(std::initializer_list<std::pair<const char*, const char*>>{
            {kLanguageListVariable, path.toUtf8().constData()}});
        // Standard error is not captured here, so a test that wants it wraps this call in a
        // capture of its own.
        QByteArray out = capturedOutput(stdout, [&] { status = host::languagesCommand(args); });
        return QString::fromUtf8(out);
    }

    QTemporaryDir dir;
    // Declared after `dir` and so destroyed before it: the variable stops naming the list file
    // before the folder is removed.
    std::unique_ptr<ScopedEnvironment> setting;
    // No run has been made while this is -1, a value that differs from both statuses the tests
    // expect, 0 and 2.
    int status = -1;
};

TEST_F(LanguagesCommand, OneLineAnItemWithTheDefaultMarked) {
    struct Case {
        const char* language;
        Array identifiers;
        const char* expected;
    };
    // Items keep the order of the list; sorted by name, Deutsch would come before Englisch.
    // Identifiers are printed in one form: "de-DE" goes in with a hyphen and comes out as "de_DE".
    const Case cases[] = {
        {"de", {"en", "de", "fr"}, "en\tEnglisch\nde\tDeutsch\tdefault\nfr\tFranz\u00f6sisch\n"},
        // Only the first of two items with the default identifier is the one the form selects.
        {"de_DE",
         {"de", "de_DE", "de-DE"},
         "de\tDeutsch\nde_DE\tDeutsch (Deutschland)\tdefault\nde_DE\tDeutsch (Deutschland)\n"},
        {"ja", {"en", "qqq"}, "en\t\u82f1\u8a9e\n"},  // no default in the menu, no name for "qqq"
        {"en", {}, ""},
    };
    // A menu without a default and an empty list are no errors: the status is 0 for them too.
    for (const Case& c : cases) {
        LanguageEnvironment environment(c.language);
        EXPECT_EQ(run(c.identifiers), QString::fromUtf8(c.expected)) << c.language;
        EXPECT_EQ(status, 0);
    }
}

// A locale with a region selects its language when the list holds only that, as gettext falls
// back; an earlier preferred language, or the region itself when listed, comes first.
TEST_F(LanguagesCommand, ARegionFallsBackToItsLanguage) {
    struct Case {
        const char* language;
        const char* lang;
        Array identifiers;
        const char* defaultLine;
    };
    // The user's preference decides, not the order of the list. "de_AT" wins although "de" stands
    // before it, and "fr_CA" falls back to "fr" before the next preference, "de", is tried, though
    // "de" is listed as it is. "sr_Latn_RS" loses its region first and so finds "sr_Latn" rather
    // than "sr".
    const Case cases[] = {
        {nullptr, "de_DE.UTF-8", {"en", "de", "fr"}, "de\tDeutsch\tdefault"},
        {nullptr, "de_AT.UTF-8", {"de", "de_AT"}, "de_AT\tDeutsch (\u00d6sterreich)\tdefault"},
        {"fr_CA:de", nullptr, {"de", "fr"}, "fr\tFran\u00e7ais\tdefault"},
        {"sr_Latn_RS", nullptr, {"sr", "sr_Latn"}, "sr_Latn\tsrpski (latinica)\tdefault"},
    };
    for (const Case& c : cases) {
        LanguageEnvironment environment(c.language, c.lang);
        const QString out = run(c.identifiers);
        // The search below would also pass with a second item marked, so the marks are counted
        // first.
        EXPECT_EQ(out.count(QStringLiteral("\tdefault")), 1) << out.toStdString();
        EXPECT_TRUE(out.contains(QString::fromUtf8(c.defaultLine) + u'\n')) << out.toStdString();
    }
    // The form selects that item too.
    LanguageEnvironment german(nullptr, "de_DE.UTF-8");
    // Called for what it leaves behind, the list file and the setting; the form below builds its
    // menu from them.
    run({"en", "de", "fr"});
    QIMAddUserForm action;
    PopUpButton button;
    // The form gets its button by hand, and before opened(), after which an item must be selected.
    action._languageButton = &button;
    action.opened();
    ASSERT_TRUE(button.selectedItem());
    EXPECT_EQ(button.selectedItem()->representedObject, Value("de"));
}

// The command and the form work from the same list and environment and are compared item by item,
// so a change to one that the other does not follow fails here.
TEST_F(LanguagesCommand, ListsWhatTheFormsMenuShows) {
    LanguageEnvironment environment("fr", "de_DE.UTF-8");
    // These include "pt-br" in lower case with a hyphen, "iw", the older code for "he", and "qqq",
    // which has no name. The test states no result for them, just that both sides agree.
    const Array identifiers = {"pt-br", "zh_Hant", "he", "iw", "qqq", "en_GB"};
    const QStringList lines = run(identifiers).split(u'\n', Qt::SkipEmptyParts);

    QIMAddUserForm action;
    PopUpButton button;
    action._languageButton = &button;
    action.buildLanguagesMenu();
    // The loop takes its index from the lines, so a shorter menu would be read past its end.
    ASSERT_EQ(lines.size(), button.numberOfItems());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const MenuItem& item = button.menu().items()[size_t(i)];
        // A prefix is compared because a line may go on with a tab and "default".
        EXPECT_TRUE(lines[i].startsWith(item.representedObject.toString() + u'\t' + item.title))
            << lines[i].toStdString();
    }
}

TEST_F(LanguagesCommand, HelpAndBadUsage) {
    QString help = run({}, {QStringLiteral("--help")});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(help.startsWith(u"usage: halverd languages")) << help.toStdString();
    EXPECT_TRUE(help.contains(QString::fromUtf8(kLanguageListVariable)));

    // Two captures are nested: run() takes standard output, which must stay empty, and the outer
    // one takes the message. The bad option is refused with status 2 and a single line.
    QByteArray error = capturedOutput(stderr, [&] { EXPECT_EQ(run({"en"}, {QStringLiteral("--bogus")}), u""); });
    EXPECT_EQ(status, 2);
    EXPECT_EQ(error.count('\n'), 1);
    EXPECT_TRUE(error.startsWith("halverd: languages: ")) << error.constData();
    EXPECT_TRUE(error.contains("--bogus")) << error.constData();
}

// A list file that cannot be used does not fail the command: it prints no items, exits with 0 and
// names the file and the reason in one line.
TEST_F(LanguagesCommand, AListFileThatHoldsNoListIsNamedOnStandardError) {
    LanguageEnvironment environment("en");
    // The file is written here and not through run(), which can write nothing but a well-formed
    // array.
    const QString path = dir.filePath(QStringLiteral("languages.plist"));
    ScopedEnvironment setting{{kLanguageListVariable, path.toUtf8().constData()}};
    struct Case {
        const char* name;
        QByteArray contents;
        const char* mentions;
    };
    const Case cases[] = {
        {"no property list", "en, de\n", "cannot be read as a property list"},
        {"a dictionary", dataFromPropertyList(Value(Dictionary{{"en", 1}}), PropertyListFormat::Xml),
         "the root is a dictionary"},
        {"an empty list", dataFromPropertyList(Value(Array{}), PropertyListFormat::Xml), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.contents);
        file.close();
        QByteArray out;
        const QByteArray error =
            capturedOutput(stderr, [&] { out = capturedOutput(stdout, [&] { status = host::languagesCommand({}); }); });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "");
        // A null `mentions` marks the case that must stay silent: an empty list is still a list.
        if (!c.mentions) {
            EXPECT_EQ(error, "");
            continue;
        }
        EXPECT_EQ(error.count('\n'), 1) << error.constData();
        EXPECT_TRUE(error.contains(path.toUtf8()) && error.contains(c.mentions)) << error.constData();
    }
}

TEST(HalverdProgram, LanguagesThatCannotBeWrittenFailWithOneLine) {
    // A full device of the test's own (the kind /dev/full is), never the machine's.
    QTemporaryDir dir;
    const QString full = dir.filePath(QStringLiteral("full"));
    // On Linux, device 1, 7 can be opened, but a write to it fails with ENOSPC. The program
    // therefore starts normally and meets the fault when its output is written.
    if (::mknod(QFile::encodeName(full).constData(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "making a device node needs root";
    QProcess process;
    // Standard output alone goes to the device; standard error stays on its pipe, where the
    // message is read.
    process.setStandardOutputFile(full);
    process.start(QStringLiteral(HALVERD_BINARY), {QStringLiteral("languages")});
    ASSERT_TRUE(process.waitForFinished(60000));
    const QByteArray error = process.readAllStandardError();
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(error.startsWith("halverd: standard output: cannot be written: ")) << error.constData();
    EXPECT_EQ(error.count('\n'), 1) << error.constData();
}

// The program itself, as a pipeline runs it.
using Program = halverd::testing_support::ProgramResult;

// Runs the built program in the machine's environment with the given changes. They are applied
// after the plug-in path, so a caller could replace that as well.
Program runHalverd(const QStringList& args, const std::initializer_list<std::pair<const char*, QString>>& environment) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The plug-ins of this build, never ones installed on the machine from another version.
    env.insert(QStringLiteral("HALVERD_PLUGIN_PATH"), QStringLiteral(HALVERD_BUILD_PLUGIN_DIR));
    for (const auto& [name, value] : environment) {
        // A null string removes the variable, while an empty one that is not null sets it to
        // nothing.
        if (value.isNull())
            env.remove(QString::fromUtf8(name));
        else
            env.insert(QString::fromUtf8(name), value);
    }
    return halverd::testing_support::runProgram(QStringLiteral(HALVERD_BINARY), args, env);
}

TEST(HalverdProgram, LanguagesInTheUsersLanguage) {
    QTemporaryDir dir;
    const QString list = dir.filePath(QStringLiteral("languages.plist"));
    QFile file(list);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The binary form this time, where the fixture writes XML.
    file.write(dataFromPropertyList(Value(Array{"en", "de", "ja"}), PropertyListFormat::Binary));
    file.close();
    // LC_ALL and LC_MESSAGES come before LANG when a locale is chosen, so they are removed lest
    // the machine's own values decide the language.
    const Program german = runHalverd({QStringLiteral("languages")}, {{"LANGUAGE", QStringLiteral("de")},
                                                                      {"LC_ALL", QString()},
                                                                      {"LC_MESSAGES", QString()},
                                                                      {kLanguageListVariable, list}});
    EXPECT_EQ(german.status, 0) << german.err.toStdString();
    EXPECT_EQ(german.out, QString::fromUtf8("en\tEnglisch\nde\tDeutsch\tdefault\nja\tJapanisch\n"));

    // The shipped list, with the default setting.
    const Program shipped = runHalverd({QStringLiteral("languages")}, {{"LANGUAGE", QString()},
                                                                       {"LC_ALL", QString()},
                                                                       {"LC_MESSAGES", QString()},
                                                                       {"LANG", QStringLiteral("pt_BR.UTF-8")},
                                                                       {kLanguageListVariable, QString()}});
    EXPECT_EQ(shipped.status, 0) << shipped.err.toStdString();
    // A lower bound, so that languages can be added to the shipped list without a change here.
    EXPECT_GE(shipped.out.count(u'\n'), 30);
    EXPECT_TRUE(shipped.out.contains(QString::fromUtf8("\npt_BR\tPortugu\u00eas (Brasil)\tdefault\n")))
        << shipped.out.toStdString();
}

TEST(HalverdProgram, SetChecksNamesAsTheFormDoesAndSuggestsTheShortName) {
    QTemporaryDir dir;
    const QString workflow = dir.filePath(QStringLiteral("account.workflow"));
    ASSERT_EQ(runHalverd({QStringLiteral("new"), workflow}, {}).status, 0);
    // Reads the file anew at each call, going from the root to the first action's parameters. A
    // missing step gives a default Value, which fails the comparison instead of crashing the test.
    auto stored = [&](const char* key) {
        QFile file(workflow);
        if (!file.open(QIODevice::ReadOnly)) return Value();
        Expected<Value> root = propertyListFromData(file.readAll());
        if (!root || !root->dictionary()) return Value();
        const Value actions = root->dictionary()->value(u"actions");
        if (!actions.array() || actions.array()->empty()) return Value();
        const Value parameters = actions.array()->front().dictionary()
                                     ? actions.array()->front().dictionary()->value(u"parameters")
                                     : Value();
        return parameters.dictionary() ? parameters.dictionary()->value(QString::fromUtf8(key)) : Value();
    };

    // Only the full name is given. The short name is derived from it: accents and the space go and
    // capitals become small, so "José Müller" gives "josemuller".
    Program set =
        runHalverd({QStringLiteral("set"), workflow, QString::fromUtf8("userName=Jos\u00e9 M\u00fcller")}, {});
    EXPECT_EQ(set.status, 0) << set.err.toStdString();
    EXPECT_EQ(stored("shortName"), Value("josemuller"));

    struct Refused {
        QString assignment;
        const char* mentions;
    };
    // The long values are one character over their limits: 257 against 256 and 256 against 255.
    const Refused refused[] = {
        {QStringLiteral("shortName=jane doe"), "a space (U+0020)"},
        {QStringLiteral("userName=") + QString(257, u'x'), "at most 256"},
        {QStringLiteral("shortName=") + QString(256, u'a'), "at most 255"},
    };
    // The runs share one workflow, so the short name stored above must outlast all the refusals.
    for (const Refused& r : refused) {
        set = runHalverd({QStringLiteral("set"), workflow, r.assignment}, {});
        EXPECT_EQ(set.status, 2);
        EXPECT_EQ(set.err.count(u'\n'), 1) << set.err.toStdString();
        EXPECT_TRUE(set.err.contains(QString::fromUtf8(r.mentions))) << set.err.toStdString();
        EXPECT_EQ(stored("shortName"), Value("josemuller"));  // nothing written
    }
}

}  // namespace
}  // namespace halverd
