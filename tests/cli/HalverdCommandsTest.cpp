// The halverd program as a pipeline and a person use it: spawned with a controlled environment
// (no display, no platform plug-in chosen), its exit codes, lines, outputs and files.
#include "support/HalverdCommands.h"
#include "support/QtPrinting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pty.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <vector>

namespace halverd {
namespace {

using namespace testing;

// Starts the halverd program as a child process and checks its exit status, its two output streams
// and the files it leaves. The tests build workflow documents with the program's own new and set
// commands or write them as property lists, run a command, and read the result back through
// storedParameters or propertyListFromData. Status 0 is success, 1 a run that its action or stored
// password made fail, 2 a command, file or output that was refused. Many tests keep a file's bytes
// and compare them afterwards, so the order of steps matters. Tests about terminals and locks
// start their own QProcess.
TEST_F(HalverdCommands, SessionKeepsThePasswordEncryptedEverywhere) {
    const QString workflow = path("jane.workflow");
    Program p = halverd({"new", workflow});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    p = halverd({"set", workflow, "userName=Jane Doe", "shortName=jane", "userImagePath=/pictures/jane.png", "--bool",
                 "isAdministrator=yes", "--bool", "autoLoginUser=yes"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    // The password is read from standard input. The line break that ends it is no part of the
    // password: AGivenPasswordIsEncryptedWhateverItsShapeAndReplacesTheStoredOne sends the same
    // form and gets the text back from the blob without the break.
    p = halverd({"set", workflow, "--password"}, kSecret.toUtf8() + "\n");
    ASSERT_EQ(p.status, 0) << p.err.toStdString();

    Dictionary stored = storedParameters(workflow);
    // The saved pair works together: password holds only the placeholder, and passwordCrypt holds
    // the encrypted bytes. A placeholder without its encryption is refused by later commands, so
    // both have to be written in the same save.
    EXPECT_EQ(stored.value(u"password"), Value(kPlaceholder));
    EXPECT_TRUE(stored.value(u"passwordCrypt").isData());
    EXPECT_EQ(stored.value(u"isAdministrator"), Value(true));
    EXPECT_EQ(stored.value(u"userName"), Value("Jane Doe"));

    // A new password replaces the old encryption; changing something else keeps it.
    const Value firstCrypt = stored.value(u"passwordCrypt");
    // Setting an unrelated key must carry the encrypted bytes over unchanged. The comparison is
    // byte for byte, so encrypting the password again into other bytes would show up here.
    ASSERT_EQ(halverd({"set", workflow, "passwordHint=the usual"}).status, 0);
    EXPECT_EQ(storedParameters(workflow).value(u"passwordCrypt"), firstCrypt);
    // The password differs from the first by one character, and this input ends without a line
    // break, which set accepts as well. Different bytes in passwordCrypt show that the new
    // password was taken and the old encryption was not kept.
    ASSERT_EQ(halverd({"set", workflow, "--password"}, kSecret.toUtf8() + "!").status, 0);
    EXPECT_NE(storedParameters(workflow).value(u"passwordCrypt"), firstCrypt);
    // A save that changes nothing comes between the new password and the show commands, so what
    // they print has already been through a plain load and save.
    ASSERT_EQ(halverd({"update", workflow}).status, 0);

    p = halverd({"show", workflow});
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(p.out.contains(kPlaceholder.toUtf8()));
    Expected<Value> shown = propertyListFromData(p.out);
    ASSERT_TRUE(shown);
    p = halverd({"show", workflow, "--format", "json"});
    EXPECT_EQ(p.status, 0);
    // JSON has no type for raw bytes, so the encryption has to appear as a quoted string. The
    // opening quote in the pattern tells that form from an object, an array or null.
    EXPECT_TRUE(p.out.contains("\"passwordCrypt\": \""));

    // Two items in, two items out, each with its own account record.
    writeFile(path("items.plist"),
              dataFromPropertyList(Value(Array{Value(Dictionary{{"name", "a"}}), Value(Dictionary{{"name", "b"}})}),
                                   PropertyListFormat::Binary));
    // These bytes are compared at the end of the test, after runs with a file, a pipe and no input
    // at all, so a write to the workflow by one of them would be caught there.
    const QByteArray before = readFile(workflow);
    for (const char* format : {"xml", "binary", "json"}) {
        // Relative names resolve in the fixture's folder, which is why path finds the same files.
        // The three formats share one output name, so the second and third rounds also replace a
        // file that already exists.
        p = halverd({"run", workflow, "--input", "items.plist", "--output", "out", "--format", format});
        ASSERT_EQ(p.status, 0) << format << p.err.toStdString();
        EXPECT_TRUE(p.out.isEmpty());
    }
    p = halverd({"run", workflow, "--input", "items.plist", "--output", "out.plist"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    Expected<Value> items = propertyListFromData(readFile(path("out.plist")));
    ASSERT_TRUE(items && items->array());
    // The blobs give the password back with the key: a new output is the user's alone, and one
    // that exists keeps its mode.
    const auto ownerOnly =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;
    // Qt reports the rights of the current user beside those of the owner, so the expected set
    // names both. The sets are compared for equality, so a single group or other bit would fail
    // the check.
    EXPECT_EQ(QFileInfo(path("out.plist")).permissions(), ownerOnly);
    const auto shared = ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    // The format loop above left the file out behind, which makes it the case of an output that
    // already exists. It is opened to group and others first, so that a mode reset to the owner's
    // alone would be noticed.
    ASSERT_TRUE(QFile::setPermissions(path("out"), shared));
    ASSERT_EQ(halverd({"run", workflow, "--output", "out"}).status, 0);
    EXPECT_EQ(QFileInfo(path("out")).permissions(), shared);
    // The size is asserted before the loop, since a loop over an empty array would pass without
    // checking a single record.
    ASSERT_EQ(items->array()->size(), 2u);
    for (const Value& item : *items->array()) {
        // Each item leaves the run with its account records in an array under this key. One
        // AddUser action adds one record per item, hence the size of 1. The record carries the
        // encryption and, as autoLoginUser was set to yes, the login blob, but no password key at
        // all.
        const Value records = item.dictionary()->value(u"kUserArrayKey");
        ASSERT_TRUE(records.array());
        ASSERT_EQ(records.array()->size(), 1u);
        const Dictionary& record = *records.array()->front().dictionary();
        EXPECT_EQ(record.value(u"shortName"), Value("jane"));
        EXPECT_TRUE(record.value(u"passwordCrypt").isData());
        EXPECT_TRUE(record.value(u"autologinDataBlob").isData());
        EXPECT_FALSE(record.contains(u"password"));
    }
    // Standard input and output, and the default input.
    p = halverd({"run", workflow, "--input", "-", "--output", "-"}, readFile(path("items.plist")));
    EXPECT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_EQ(propertyListFromData(p.out)->array()->size(), 2u);
    // With neither --input nor --output the run yields a single item and prints it, so the
    // expected size is 1 where the file with a and b gave 2.
    p = halverd({"run", workflow});
    EXPECT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_EQ(propertyListFromData(p.out)->array()->size(), 1u);

    EXPECT_EQ(readFile(workflow), before) << "run never writes the workflow";
    expectSecretNowhere();
}

// One table of refused commands goes through one loop with the same demands on each row: status 2,
// a single line on standard error holding the listed words, nothing on standard output, no file
// named out, and two workflows unchanged to the byte. The rows share one folder. As none of them
// may create out, each starts from the same state, and a new row has to keep to that.
TEST_F(HalverdCommands, BadUsageAndBadFilesGiveOneLineAndWriteNothing) {
    writeFile(path("garbage.workflow"), "not a property list at all");
    writeFile(path("array.workflow"), dataFromPropertyList(Value(Array{}), PropertyListFormat::Xml));
    writeFile(path("v2.workflow"), dataFromPropertyList(Value(Dictionary{{"formatVersion", 2}, {"actions", Array{}}}),
                                                        PropertyListFormat::Xml));
    writeFile(path("unknown.workflow"),
              dataFromPropertyList(document({Value(Dictionary{{"bundleIdentifier", "com.example.Missing"}})}),
                                   PropertyListFormat::Xml));
    // The row that uses this file passes --env but does not set the variable, so the reference has
    // nothing to be filled from. The message has to name both the variable and the parameter that
    // needs it.
    writeFile(path("env.workflow"), dataFromPropertyList(document({addUser(completeAccount("$(HALVERD_NOT_SET)"))}),
                                                         PropertyListFormat::Xml));
    // completeAccount takes the password value, and the full name is then turned into a reference.
    // Its row sets FULL_NAME to 257 characters, one more than the 256 the message allows, so the
    // length can only be judged after the variable was filled in.
    Dictionary namedLater = completeAccount("");
    namedLater.set("userName", "$(FULL_NAME)");
    writeFile(path("names.workflow"), dataFromPropertyList(document({addUser(namedLater)}), PropertyListFormat::Xml));
    writeFile(path("good.workflow"),
              dataFromPropertyList(document({addUser(completeAccount(""))}), PropertyListFormat::Xml));
    writeFile(path("garbage.plist"), "\x01\x02 nothing");
    // Values that are not what their element says are refused, never read as another value.
    QByteArray badValue = readFile(path("good.workflow"));
    // Only the digits of an element that reads 1 are altered, and the rest of the document stays
    // valid. This depends on the XML writer putting the integer on one line in just this form. If
    // the pattern matched nothing, the file would still be good and its rows would fail on the
    // status.
    badValue.replace("<integer>1</integer>", "<integer>1abc</integer>");
    writeFile(path("badvalue.workflow"), badValue);
    writeFile(path("small.plist"),
              "<plist><array><dict><key>index</key>\n<integer>-9223372036854775809</integer>"
              "</dict></array></plist>");
    // The placeholder without its encryption, as parameters copied by hand may hold it.
    writeFile(path("bullets.workflow"),
              dataFromPropertyList(document({addUser(completeAccount(kPlaceholder))}), PropertyListFormat::Xml));
    // A plug-in whose library is no library.
    QDir().mkpath(path("plugins/Broken.halverdaction"));
    // The definition claims the identifier of the action that good.workflow uses. The row that
    // sets HALVERD_PLUGIN_PATH to this folder therefore needs the library beside it, which is
    // plain text. Rows without that variable still report their own errors for good.workflow.
    writeFile(path("plugins/Broken.halverdaction/definition.plist"),
              dataFromPropertyList(Value(Dictionary{{"bundleIdentifier", kAddUser}, {"library", "libBroken.so"}}),
                                   PropertyListFormat::Xml));
    writeFile(path("plugins/Broken.halverdaction/libBroken.so"), "text");
    // The workflow under another name: a link to it is the workflow.
    ASSERT_TRUE(QFile::link("good.workflow", path("link.workflow")));

    const struct {
        QStringList args;
        // Pieces of text that the error line must contain, all of them but in no fixed order. They
        // name the file or option at fault and the reason, so the rest of the wording can change
        // without touching the table.
        std::vector<const char*> mentions;
        // Variables added to the controlled environment for this row alone. Most rows leave both
        // this and the input at their empty defaults.
        std::map<QString, QString> env = {};
        // Bytes for standard input. When empty, set --password finds no password there, which is a
        // refusal of its own. One row sends 70000 bytes to go past what is accepted as a password.
        QByteArray input = {};
    } cases[] = {
        {{"run", "missing.workflow", "--output", "out"}, {"missing.workflow", "no such file"}},
        {{"run", "garbage.workflow", "--output", "out"}, {"garbage.workflow", "not a workflow document"}},
        {{"run", "array.workflow", "--output", "out"}, {"array.workflow", "root is an array"}},
        {{"run", "v2.workflow", "--output", "out"}, {"v2.workflow", "formatVersion 2"}},
        {{"run", "unknown.workflow", "--output", "out"}, {"unknown.workflow", "action 0", "com.example.Missing"}},
        {{"run", "good.workflow", "--output", "out"},
         {"good.workflow", "cannot load", "libBroken.so"},
         {{"HALVERD_PLUGIN_PATH", "plugins"}}},
        {{"run", "good.workflow", "--input", "garbage.plist", "--output", "out"}, {"garbage.plist"}},
        {{"run", "good.workflow", "--input", "nothing.plist", "--output", "out"}, {"nothing.plist", "no such file"}},
        {{"run", "badvalue.workflow", "--output", "out"}, {"badvalue.workflow", "holds no integer", "(line "}},
        {{"show", "badvalue.workflow"}, {"badvalue.workflow", "holds no integer", "(line "}},
        {{"run", "good.workflow", "--input", "small.plist", "--output", "out"},
         {"small.plist", "smaller than -9223372036854775808", "(line 2, column 9)"}},
        {{"run", "env.workflow", "--env", "--output", "out"}, {"env.workflow", "HALVERD_NOT_SET", "password"}},
        // Names from the environment follow the form's rules.
        {{"run", "names.workflow", "--env", "--output", "out"},
         {"names.workflow", "FULL_NAME", "at most 256"},
         {{"FULL_NAME", QString(257, u'x')}}},
        {{"run", "good.workflow", "--format", "yaml", "--output", "out"}, {"yaml"}},
        // A malformed automatic-login key would make blobs the image cannot read.
        {{"run", "good.workflow", "--output", "out"},
         {"HALVERD_AUTOLOGIN_KEY", "22 hexadecimal digits"},
         {{"HALVERD_AUTOLOGIN_KEY", "0011"}}},
        {{"run", "good.workflow", "--output", "out"},
         {"HALVERD_AUTOLOGIN_KEY"},
         {{"HALVERD_AUTOLOGIN_KEY", "00112233445566778899zz"}}},
        {{"run", "good.workflow", "--output", "out"},
         {"HALVERD_AUTOLOGIN_KEY", "nothing before or after"},
         {{"HALVERD_AUTOLOGIN_KEY", "00112233445566778899aa\n"}}},
        {{"run", "good.workflow", "--output", "out"}, {"HALVERD_AUTOLOGIN_KEY"}, {{"HALVERD_AUTOLOGIN_KEY", ""}}},
        {{"run", "good.workflow", "--output"}, {"--output"}},
        {{"run", "good.workflow", "--loud"}, {"--loud"}},
        {{"run", "good.workflow", "--output", "good.workflow"}, {"good.workflow", "never writes the workflow"}},
        {{"run", "good.workflow", "--output", "./good.workflow"}, {"never writes the workflow"}},
        {{"run", "good.workflow", "--output", "link.workflow"}, {"link.workflow", "never writes the workflow"}},
        {{"run", "bullets.workflow", "--output", "out"}, {"bullets.workflow", "placeholder", "--password"}},
        {{"update", "bullets.workflow"}, {"bullets.workflow", "placeholder", "--password"}},
        {{"set", "bullets.workflow", "passwordHint=x"}, {"bullets.workflow", "placeholder"}},
        {{"show", "good.workflow", "--format", "binary"}, {"binary"}},
        {{"new", "good.workflow"}, {"good.workflow", "already exists", "--force"}},
        {{"set", "good.workflow", "password=" + kSecret}, {"--password"}},
        {{"set", "good.workflow", "--bool", "password=yes"}, {"--password"}},
        {{"set", "good.workflow", "--bool", "isAdministrator=maybe"}, {"isAdministrator", "yes or no"}},
        {{"set", "good.workflow", "--action", "3", "userName=X"}, {"good.workflow", "no action 3"}},
        {{"set", "good.workflow", "--unset", "passwordCrypt"}, {"passwordCrypt"}},
        {{"set", "good.workflow", "--password"}, {"standard input", "--unset password"}},
        // A file or device piped in by mistake is not read without end.
        {{"set", "good.workflow", "--password"}, {"standard input", "no password does"}, {}, QByteArray(70000, 'p')},
        {{"set", "good.workflow", "isAdministrator=yes"}, {"isAdministrator", "--bool"}},
        {{"set", "good.workflow", "--bool", "userName=yes"}, {"userName", "userName=VALUE"}},
        {{"set", "good.workflow", "loose"}, {"KEY=VALUE", "loose"}},
        {{"set", "good.workflow"}, {"nothing to set"}},
        {{"frobnicate"}, {"frobnicate"}},
        {{"show", ""}, {"empty file name"}},
        {{"set", "", "userName=X"}, {"empty file name"}},
    };
    // Many rows aim at this file as the target of set, new --force's plain form, or --output. Its
    // bytes are taken once before the loop and compared after each row, so the first row that
    // alters it is the one reported.
    const QByteArray good = readFile(path("good.workflow"));
    const QByteArray bullets = readFile(path("bullets.workflow"));
    for (const auto& c : cases) {
        const std::string name = c.args.join(' ').toStdString();
        Program p = halverd(c.args, c.input, c.env);
        EXPECT_EQ(p.status, 2) << name << ": " << p.err.toStdString();
        // Exactly one line break means one complete line: neither a usage text after the error nor
        // a message without its end.
        EXPECT_EQ(p.err.count(u'\n'), 1) << name << ": " << p.err.toStdString();
        for (const char* m : c.mentions)
            EXPECT_TRUE(p.err.contains(QString::fromUtf8(m))) << name << ": " << p.err.toStdString();
        EXPECT_TRUE(p.out.isEmpty()) << name;
        EXPECT_FALSE(QFile::exists(path("out"))) << name;
        EXPECT_EQ(readFile(path("good.workflow")), good) << name;
        EXPECT_EQ(readFile(path("bullets.workflow")), bullets) << name;
    }
    // Giving the password again mends it.
    ASSERT_EQ(halverd({"set", "bullets.workflow", "--password"}, kSecret.toUtf8()).status, 0);
    // The refused rows left this file as it was, with the placeholder and no encryption. Setting a
    // hint on it was refused, but giving the password is accepted, because that supplies the
    // missing half.
    EXPECT_TRUE(storedParameters(path("bullets.workflow")).contains(u"passwordCrypt"));
    // One row puts the secret on the command line as password=VALUE, so this also asks that the
    // refusal did not repeat what was typed.
    expectSecretNowhere();
}

// These runs get past the command line and the loading of files and fail in the work itself, so
// they end with 1 and not 2. The error text comes from the localized bundle, must appear once, and
// the file already at the output name has to keep its old content.
TEST_F(HalverdCommands, FailedRunPrintsItsLocalizedTextOnceAndWritesNothing) {
    writeFile(path("good.workflow"),
              dataFromPropertyList(document({addUser(completeAccount(""))}), PropertyListFormat::Xml));
    Dictionary unnamed = completeAccount("");
    // An empty full name leaves a document that loads without complaint. It is the action that
    // refuses it, which is what separates this case from the broken files that end with status 2.
    unnamed.set("userName", "");
    writeFile(path("unnamed.workflow"), dataFromPropertyList(document({addUser(unnamed)}), PropertyListFormat::Xml));
    writeFile(path("string.plist"), dataFromPropertyList(Value("one item"), PropertyListFormat::Xml));
    // The first item is a proper dictionary and the second is a number. The whole run must fail,
    // without writing the good item.
    writeFile(path("mixed.plist"),
              dataFromPropertyList(Value(Array{Value(Dictionary{}), Value(3)}), PropertyListFormat::Xml));
    writeFile(path("out.plist"), "old output");

    const struct {
        const char* workflow;
        // A null pointer means that the row gives no --input, so the run works on its default
        // input.
        const char* input;
        const char* key;
    } cases[] = {
        {"good.workflow", "string.plist", "invalidInputErrorMessage"},
        {"good.workflow", "mixed.plist", "invalidInputErrorMessage"},
        {"unnamed.workflow", nullptr, "userNameErrorMessage"},
    };
    for (const auto& c : cases) {
        QStringList args = {"run", c.workflow, "--output", "out.plist"};
        if (c.input) args << "--input" << c.input;
        Program p = halverd(args);
        const QString text = localized(c.key);
        ASSERT_FALSE(text.isEmpty());
        // If the lookup gave the key back, there would be no text for it, and the count below
        // would search for the key in place of the sentence a user reads.
        ASSERT_NE(text, QString::fromUtf8(c.key)) << "the bundle has the English text";
        EXPECT_EQ(p.status, 1) << c.key << p.err.toStdString();
        // A count of 1 also fails when the text is printed twice, for example once by the action
        // and once more as the result of the run.
        EXPECT_EQ(p.err.count(text), 1) << p.err.toStdString();
        EXPECT_EQ(readFile(path("out.plist")), "old output");
        EXPECT_TRUE(p.out.isEmpty());
    }
}

// A password written as $(NAME) is filled from the environment when run is given --env. The filled
// value lives for that run only: the document keeps the reference, both after runs and after a
// save with update.
TEST_F(HalverdCommands, EnvironmentFillsVariableReferencesForTheRunOnly) {
    const QString workflow = path("pipeline.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount("$(ACCOUNT_PASSWORD)"))}),
                                             PropertyListFormat::Xml));
    const QByteArray before = readFile(workflow);

    // A well-formed automatic-login key in either case is taken.
    Program p = halverd({"run", workflow, "--env", "--format", "json"}, {},
                        {{"ACCOUNT_PASSWORD", kSecret}, {"HALVERD_AUTOLOGIN_KEY", "00112233445566778899aA"}});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    // The document holds no encryption at this point, so the one in the output was made during the
    // run from the value of ACCOUNT_PASSWORD.
    EXPECT_TRUE(p.out.contains("\"passwordCrypt\""));
    EXPECT_TRUE(p.out.contains("\"autologinDataBlob\""));

    // Without --env the reference would stay a reference (a password without encryption, a name
    // that is no name): the run is refused, and the line says to give --env.
    p = halverd({"run", workflow}, {}, {{"ACCOUNT_PASSWORD", kSecret}});
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("\"password\" is the variable reference $(ACCOUNT_PASSWORD); run with --env"))
        << p.err.toStdString();
    EXPECT_TRUE(p.out.isEmpty());
    const QString named = path("named.workflow");
    // The full name is changed in a copy, so that the first workflow still differs from its
    // starting state in nothing when update is checked on it further down.
    ASSERT_TRUE(QFile::copy(workflow, named));
    ASSERT_EQ(halverd({"set", named, "userName=$(FULL_NAME)"}).status, 0);
    p = halverd({"run", named, "--output", "out"});
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("--env")) << p.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("out")));

    // Saving keeps the reference as it is: it is no password in the clear.
    ASSERT_EQ(halverd({"update", workflow}).status, 0);
    EXPECT_EQ(storedParameters(workflow).value(u"password"), Value("$(ACCOUNT_PASSWORD)"));
    EXPECT_FALSE(storedParameters(workflow).contains(u"passwordCrypt"));
    // Parsed values are compared here and not bytes, because the save has to keep the content
    // while it may lay out the text differently.
    EXPECT_EQ(propertyListFromData(readFile(workflow)), propertyListFromData(before));
    expectSecretNowhere();
}

// Covers a password typed into the document by hand. show masks it, update encrypts it and leaves
// the placeholder, and keys the program has no use for survive the save. Where the password cannot
// be settled, beside an existing encryption or as a number, saving is refused with status 2 and
// the file stays as it was.
TEST_F(HalverdCommands, HandEditedClearPasswordIsNeverShownAndEncryptedOnSave) {
    const QString workflow = path("edited.workflow");
    // Written out in full and not through document, so that it can hold an extra key at the root,
    // editorState, and one inside the action, note. A save that rebuilt the document from known
    // keys alone would lose them.
    const Value root(Dictionary{{"formatVersion", 1},
                                {"editorState", Dictionary{{"window", "10 10 400 300"}}},
                                {"actions", Array{Value(Dictionary{{"bundleIdentifier", kAddUser},
                                                                   {"note", "kept"},
                                                                   {"parameters", completeAccount(kSecret)}})}}});
    writeFile(workflow, dataFromPropertyList(root, PropertyListFormat::Xml));

    for (const char* format : {"xml", "json"}) {
        Program p = halverd({"show", workflow, "--format", format});
        EXPECT_EQ(p.status, 0);
        EXPECT_TRUE(p.out.contains(kPlaceholder.toUtf8())) << format;
        // Showing must mask the password before anything was saved: the file still holds it in the
        // clear at this point, since show writes nothing back.
        EXPECT_FALSE(p.out.contains(kSecret.toUtf8())) << format;
    }
    ASSERT_EQ(halverd({"update", workflow}).status, 0);
    EXPECT_EQ(storedParameters(workflow).value(u"password"), Value(kPlaceholder));
    Expected<Value> saved = propertyListFromData(readFile(workflow));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->dictionary()->value(u"editorState"), root.dictionary()->value(u"editorState"));
    EXPECT_EQ(saved->dictionary()->value(u"actions").array()->front().dictionary()->value(u"note"), Value("kept"));

    // A clear password beside a stored encryption cannot be told apart from a mistake: the
    // document is left as it is.
    Dictionary both = storedParameters(workflow);
    // After the update the parameters hold the placeholder and the encryption. Putting the clear
    // text over the placeholder gives the ambiguous pair, because nothing says which of the two
    // passwords is the newer.
    both.set("password", kSecret);
    writeFile(workflow, dataFromPropertyList(document({addUser(both)}), PropertyListFormat::Xml));
    const QByteArray before = readFile(workflow);
    // The hint has nothing to do with the password, yet the command is refused, because saving
    // would have to choose between the two. The message points to --password, which settles it.
    Program p = halverd({"set", workflow, "passwordHint=x"});
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("--password")) << p.err.toStdString();
    EXPECT_EQ(readFile(workflow), before);
    // A password of another kind than text is no placeholder either: never shown, never saved.
    Dictionary number = completeAccount("");
    // A number cannot equal the placeholder and is no text to encrypt. show still has to mask it,
    // and the refusal from update must not quote its digits, so 987654 is searched for in both
    // outputs.
    number.set("password", int64_t(987654));
    writeFile(workflow, dataFromPropertyList(document({addUser(number)}), PropertyListFormat::Xml));
    const QByteArray numbered = readFile(workflow);
    p = halverd({"show", workflow});
    EXPECT_EQ(p.status, 0);
    EXPECT_FALSE(p.out.contains("987654")) << p.out.toStdString();
    EXPECT_TRUE(p.out.contains(kPlaceholder.toUtf8()));
    p = halverd({"update", workflow});
    EXPECT_EQ(p.status, 2);
    EXPECT_FALSE(p.err.contains("987654"));
    EXPECT_EQ(readFile(workflow), numbered);
    // Only the temporary fixture itself holds the secret now.
    QFile::remove(workflow);
    expectSecretNowhere();
}

// XML 1.0 has no way to write the character U+0007, while a binary property list can hold it. The
// same items are therefore refused in the default format with a message that names the key, the
// character and the other formats, and go through whole when binary is asked for.
TEST_F(HalverdCommands, ItemsThatXmlCannotHoldAreRefusedForXmlOutputOnly) {
    const QString workflow = path("items.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount(""))}), PropertyListFormat::Xml));
    const QString input = path("bell.plist");
    // The input itself is written as binary for the same reason: an XML file could not carry the
    // character to the program.
    writeFile(input, dataFromPropertyList(Value(Array{Value(Dictionary{{"note", QString("ding\x07")}})}),
                                          PropertyListFormat::Binary));
    Program p = halverd({"run", workflow, "--input", input, "--output", "out"});
    EXPECT_EQ(p.status, 2) << p.err.toStdString();
    EXPECT_TRUE(p.err.contains("\"note\" holds the character U+0007")) << p.err.toStdString();
    EXPECT_TRUE(p.err.contains("--format binary or json")) << p.err.toStdString();
    EXPECT_FALSE(QFile::exists(path("out")));
    p = halverd({"run", workflow, "--input", input, "--format", "binary", "--output", "out"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    Expected<Value> out = propertyListFromData(readFile(path("out")));
    ASSERT_TRUE(out && out->array());
    // The text must come out with the character still in it. Dropping or replacing it would make
    // the run succeed with changed data.
    EXPECT_EQ(out->array()->front().dictionary()->value(u"note"), Value(QString("ding\x07")));
}

// The option takes a bare variable name and stores it in the $(NAME) form: ACCOUNT_PASSWORD
// becomes $(ACCOUNT_PASSWORD). It also removes an earlier encryption, so that the document holds
// one source for the password and not two.
TEST_F(HalverdCommands, APasswordReferenceIsStoredForRunEnvToFillIn) {
    const QString workflow = path("w.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "userName=Jane Doe", "userImagePath=/p.png"}).status, 0);
    // An ordinary password comes first so that there is an encryption to remove. Without this step
    // the later check that passwordCrypt is gone would hold from the start.
    ASSERT_EQ(halverd({"set", workflow, "--password"}, "the old one").status, 0);
    Program p = halverd({"set", workflow, "--password-reference", "ACCOUNT_PASSWORD"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_EQ(storedParameters(workflow).value(u"password"), Value("$(ACCOUNT_PASSWORD)"));
    EXPECT_FALSE(storedParameters(workflow).contains(u"passwordCrypt")) << "the old encryption goes";
    p = halverd({"run", workflow, "--env", "--format", "json"}, {}, {{"ACCOUNT_PASSWORD", kSecret}});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_TRUE(p.out.contains("\"passwordCrypt\"")) << p.out.toStdString();

    const QByteArray before = readFile(workflow);
    // The first three rows are names that cannot be used: one begins with a digit, one is already
    // wrapped as a reference, one is empty. The last two combine the option with another that also
    // decides the password, and the command must not pick one of them silently.
    const QStringList refused[] = {
        {"--password-reference", "1PASSWORD"},
        {"--password-reference", "$(PASSWORD)"},
        {"--password-reference="},
        {"--password-reference", "A", "--password"},
        {"--password-reference", "A", "--unset", "password"},
    };
    for (const QStringList& args : refused) {
        // Text is supplied on standard input for each row, so the one with --password cannot be
        // refused merely because there was nothing to read.
        p = halverd(QStringList{"set", workflow} + args, "typed");
        EXPECT_EQ(p.status, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.err.contains("--password-reference")) << p.err.toStdString();
    }
    EXPECT_EQ(readFile(workflow), before);
}

// help COMMAND and COMMAND --help have to print the same bytes, and the check compares the two
// outputs with each other, so wording may change freely. What help itself refuses, an unknown
// command or more than one, ends with 2 and prints nothing on standard output.
TEST_F(HalverdCommands, HelpCommandPrintsWhatHelpOptionsPrint) {
    EXPECT_EQ(halverd({"help"}).out, halverd({"--help"}).out);
    for (const char* command : {"run", "set", "languages", "edit", "actions"}) {
        const Program help = halverd({"help", command});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out, halverd({command, "--help"}).out) << command;
    }
    EXPECT_TRUE(halverd({"help", "help"}).out.startsWith("usage: halverd help [COMMAND]"));
    for (const QStringList& args : {QStringList{"help", "frobnicate"}, QStringList{"help", "run", "set"}}) {
        const Program p = halverd(args);
        EXPECT_EQ(p.status, 2);
        EXPECT_TRUE(p.out.isEmpty());
        // The prefix shows that help did the refusing, not the command that was named after it.
        EXPECT_TRUE(p.err.startsWith("halverd: help: ")) << p.err.toStdString();
    }
}

// The short name is suggested from the full name: Jane Doe gives janedoe. While the full name is
// still a reference there is nothing to derive it from, and a suggestion made from the letters of
// $(FULL_NAME) would be stored and stay wrong after the variable is filled.
TEST_F(HalverdCommands, AFullNameGivenAsAVariableReferenceSuggestsNoShortNameUntilItIsFilledIn) {
    const QString workflow = path("names.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "userName=$(FULL_NAME)", "userImagePath=/p.png"}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "--password"}, "secret").status, 0);
    EXPECT_EQ(storedParameters(workflow).value(u"userName"), Value("$(FULL_NAME)"));
    // QString() compares equal to an empty string in Qt, so this does not depend on whether an
    // empty short name is null or merely has no characters.
    EXPECT_EQ(storedParameters(workflow).value(u"shortName").toString(), QString());
    // Filled in by run --env, the full name suggests the short name as set would, for the run only.
    const QByteArray before = readFile(workflow);
    Program p = halverd({"run", workflow, "--env", "--format", "json"}, {}, {{"FULL_NAME", "Jane Doe"}});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_TRUE(p.out.contains("\"shortName\": \"janedoe\"")) << p.out.toStdString();
    EXPECT_EQ(readFile(workflow), before);
    // Once a real name is set, the suggestion is made and stored, which works here because no
    // short name was saved earlier.
    ASSERT_EQ(halverd({"set", workflow, "userName=Jane Doe"}).status, 0);
    EXPECT_EQ(storedParameters(workflow).value(u"shortName"), Value("janedoe"));
}

// Runs the commands that save under a limit on the size of files, so that their writes fail. The
// workflow and the earlier output must keep their old bytes, which rules out truncating a file and
// then writing into it.
TEST_F(HalverdCommands, FailedWritesLeaveTheOldFilesWhole) {
    const QString workflow = path("w.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "userName=Jane Doe", "shortName=jane", "userImagePath=/p.png"}).status, 0);
    const QByteArray document = readFile(workflow);
    writeFile(path("out.plist"), "old output");

    // The list covers run in two formats and the commands that save the workflow. The last
    // argument of halverd sets the limit for the child alone, so the test can still write its own
    // files.
    const QStringList commands[] = {
        {"run", workflow, "--output", "out.plist"},
        {"set", workflow, "passwordHint=a hint long enough to pass the limit"},
        {"update", workflow},
        {"new", workflow, "--force"},
        {"run", workflow, "--output", "out.plist", "--format", "json"},
    };
    for (const QStringList& args : commands) {
        Program p = halverd(args, {}, {}, /*limitFileSize=*/true);
        EXPECT_EQ(p.status, 2) << args.join(' ').toStdString() << p.err.toStdString();
        EXPECT_EQ(p.err.count(u'\n'), 1) << p.err.toStdString();
        // The line names the cause, even where a write fails after a part of it went through.
        EXPECT_TRUE(p.err.contains(QString::fromLocal8Bit(std::strerror(EFBIG)))) << p.err.toStdString();
        // Both files are compared after each command and not once at the end, so a failure names
        // the command that did the damage.
        EXPECT_EQ(readFile(workflow), document) << args.join(' ').toStdString();
        EXPECT_EQ(readFile(path("out.plist")), "old output");
    }
    // Hidden files are listed too, since a temporary file may begin with a dot. Only files are
    // asked for, so folders in the fixture do not count. QDir sorts by name, which fixes the order
    // of the expected list.
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(left, (QStringList{"out.plist", "w.workflow"})) << "no temporary file stays behind";
}

// Help that is asked for goes to standard output with status 0. Calling the program with no
// arguments prints a usage text as well, but to standard error and with status 2, so a script that
// lost its arguments notices.
TEST_F(HalverdCommands, HelpVersionAndActions) {
    for (const char* command : {"run", "new", "set", "update", "show", "actions", "languages", "edit"}) {
        for (const char* help : {"--help", "-h"}) {
            Program p = halverd({command, help});
            EXPECT_EQ(p.status, 0) << command << " " << help << ": " << p.err.toStdString();
            EXPECT_TRUE(p.out.startsWith(QByteArray("usage: halverd ") + command)) << p.out.toStdString();
        }
    }
    Program p = halverd({"--help"});
    EXPECT_EQ(p.status, 0);
    // Two spaces before the name and one after it match the command's entry in the list. A bare
    // search for run or set could be satisfied by a word in a sentence.
    for (const char* command : {"run", "new", "set", "update", "show", "languages", "edit", "actions"})
        EXPECT_TRUE(p.out.contains(QByteArray("  ") + command + " ")) << command;
    p = halverd({});
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.startsWith("usage: halverd"));
    p = halverd({"--version"});
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(p.out.startsWith("halverd ")) << p.out.toStdString();
    p = halverd({"actions"});
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(p.out.startsWith("com.zelmor.halverd.action.AccountOptions\tAccount Options\t")) << p.out.toStdString();
    // The leading line break shows that the entry begins a line. It cannot be missing because of
    // the position, since AccountOptions was just seen to come first.
    EXPECT_TRUE(p.out.contains(("\n" + kAddUser + "\t").toUtf8())) << p.out.toStdString();
}

// In German and French every line of the help is translated (no line is the English one), an
// error too; "C" and an unknown language give the English texts, which the manual pages are
// made from.
TEST_F(HalverdCommands, HelpAndMessagesSpeakTheUsersLanguage) {
    // Each command's help is its own text, and the empty command line with --help stands for the
    // overview. A new command belongs in this list, or its untranslated lines would go unnoticed.
    const QList<QStringList> helps = {
        {"--help"},         {"run", "--help"},     {"new", "--help"},    {"set", "--help"},    {"update", "--help"},
        {"show", "--help"}, {"add", "--help"},     {"remove", "--help"}, {"export", "--help"}, {"languages", "--help"},
        {"edit", "--help"}, {"actions", "--help"}, {"help", "--help"}};
    for (const QStringList& args : helps) {
        const Program english = halverd(args);
        ASSERT_EQ(english.status, 0);
        EXPECT_EQ(halverd(args, {}, {{"LANGUAGE", "C"}}).out, english.out);
        EXPECT_EQ(halverd(args, {}, {{"LANGUAGE", "xx"}}).out, english.out);
        // Blank lines are left out of the set. They are the same in all languages and would
        // otherwise count as lines that stayed English.
        QSet<QByteArray> englishLines;
        for (const QByteArray& line : english.out.split('\n'))
            if (!line.trimmed().isEmpty()) englishLines.insert(line);
        for (const char* language : {"de", "fr"}) {
            const Program translated = halverd(args, {}, {{"LANGUAGE", language}});
            EXPECT_EQ(translated.status, 0);
            // A line is compared whole, so one that keeps option names or file names passes as
            // soon as another part of it is translated.
            for (const QByteArray& line : translated.out.split('\n'))
                EXPECT_FALSE(englishLines.contains(line)) << language << " " << args.join(' ').toStdString()
                                                          << ": the line stays English: " << line.toStdString();
        }
    }
    // The whole line is compared as UTF-8, including the quotation marks of the language and, in
    // French, the no-break spaces inside them. A change to the translation has to be repeated here
    // character by character.
    EXPECT_EQ(halverd({"run"}, {}, {{"LANGUAGE", "de"}}).err.toStdString(),
              "halverd: run: genau ein ARBEITSABLAUF erwartet (siehe „halverd run --help“)\n");
    EXPECT_EQ(halverd({"frob"}, {}, {{"LANGUAGE", "fr"}}).err.toStdString(),
              "halverd: commande inconnue «\u00a0frob\u00a0» (voir «\u00a0halverd --help\u00a0»)\n");
    // A malformed automatic-login key is refused in the user's language, all of the line.
    writeFile(path("w.workflow"),
              dataFromPropertyList(document({addUser(completeAccount(""))}), PropertyListFormat::Xml));
    const std::pair<const char*, const char*> refusals[] = {
        {"de",
         "halverd: HALVERD_AUTOLOGIN_KEY muss aus genau 22 Hexadezimalziffern (11 Bytes) bestehen, ohne etwas "
         "davor oder danach; es wurde nichts ausgef\u00fchrt\n"},
        {"fr",
         "halverd: HALVERD_AUTOLOGIN_KEY doit compter exactement 22 chiffres hexad\u00e9cimaux (11 octets), sans "
         "rien avant ni apr\u00e8s\u00a0; rien n\u2019a \u00e9t\u00e9 ex\u00e9cut\u00e9\n"},
    };
    for (const auto& [language, line] : refusals) {
        // The workflow is valid and the key is the only thing wrong, so the key has to be what the
        // line speaks of. Comparing the whole of standard error also excludes an English line
        // before or after it.
        const Program p =
            halverd({"run", path("w.workflow")}, {}, {{"LANGUAGE", language}, {"HALVERD_AUTOLOGIN_KEY", "zz"}});
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.err.toStdString(), line);
    }
}

// Replacing an output by renaming a finished file over it would turn a link or device node into a
// regular file. Such outputs are written to directly instead. The cases are a link to a pipe, two
// device nodes where the test may create them, and a folder, which is refused.
TEST_F(HalverdCommands, OutputsThatAreNoRegularFileAreWrittenStraightThrough) {
    const QString workflow = path("w.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount("$(PW)"))}), PropertyListFormat::Xml));
    const std::map<QString, QString> env = {{"PW", kSecret}};
    // Standard output is a pipe here, as in a pipeline; the link is what /dev/stdout is, made in
    // the test's own folder.
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/fd/1"), path("stdout")));
    Program p = halverd({"run", workflow, "--env", "--output", path("stdout")}, {}, env);
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    // The blob is found in what arrived through the pipe, although --output named a path in the
    // folder. That proves the data followed the link.
    EXPECT_TRUE(firstRecordBlob(p.out).isData());
    // A device node of the test's own in place of /dev/null stays a device.
    if (::geteuid() == 0) {
        // Making a device node takes root's rights, so this part is left out for other users. The
        // nodes lie in the test's folder so that a failure cannot replace the system's own device.
        const QByteArray null = QFile::encodeName(path("null"));
        ASSERT_EQ(::mknod(null.constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
        p = halverd({"run", workflow, "--env", "--output", "null"}, {}, env);
        EXPECT_EQ(p.status, 0) << p.err.toStdString();
        struct stat status {};
        // lstat looks at the name itself and does not follow links, so a link put in place of the
        // node would not pass for a device.
        ASSERT_EQ(::lstat(null.constData(), &status), 0);
        EXPECT_TRUE(S_ISCHR(status.st_mode));
        // One that is always full: the one line of a failed write.
        const QByteArray full = QFile::encodeName(path("full"));
        ASSERT_EQ(::mknod(full.constData(), S_IFCHR | 0666, makedev(1, 7)), 0);
        p = halverd({"run", workflow, "--env", "--output", "full"}, {}, env);
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.err.count(u'\n'), 1) << p.err.toStdString();
        EXPECT_TRUE(p.err.contains("full: cannot be written: No space left on device")) << p.err.toStdString();
    }
    // Renaming or writing over a folder has to be refused with a plain reason, and the folder must
    // still be there afterwards.
    QDir().mkpath(path("folder"));
    p = halverd({"run", workflow, "--env", "--output", "folder"}, {}, env);
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("folder: cannot be written: is a folder")) << p.err.toStdString();
    EXPECT_TRUE(QFileInfo(path("folder")).isDir());
}

// Shows that a second writer waits for the first and then works on the first one's result. The
// test plays the first writer by holding the lock, swaps in a new version of the file and releases
// the lock. Both changes have to be in the final document. A writer that read before it had the
// lock, or went on with the file it first opened, would lose the new user name.
TEST_F(HalverdCommands, WritersOfOneWorkflowTakeTurns) {
    const QString workflow = path("w.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    // The test holds the workflow's lock, as a writer in the middle of its turn would.
    // Close-on-exec: a lock the writer inherited would be its own.
    const int held = ::open(QFile::encodeName(workflow).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // Started directly because the child has to block while the test goes on. The halverd helper
    // hands back a finished program and would wait for a lock that the test itself holds.
    QProcess writer;
    writer.setProcessEnvironment(programEnvironment());
    writer.start(QStringLiteral(HALVERD_BINARY), {"set", workflow, "passwordHint=from the second writer"});
    ASSERT_TRUE(writer.waitForStarted());
    const QString pid = QString::number(writer.processId());
    // The kernel lists a writer that waits for a lock with an arrow.
    auto waitsForTheLock = [&] {
        QFile locks(QStringLiteral("/proc/locks"));
        if (!locks.open(QIODevice::ReadOnly)) return false;
        for (const QByteArray& line : locks.readAll().split('\n')) {
            // A waiting entry reads like 1: -> FLOCK ADVISORY WRITE 4711 followed by the file,
            // once simplified has reduced runs of spaces to one. The arrow is field 1 and the
            // process number field 5. An entry for a held lock has no arrow, so its fields sit one
            // place earlier and do not match.
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 5 && fields[1] == "->" && fields[2] == "FLOCK" && fields[5] == pid.toLatin1())
                return true;
        }
        return false;
    };
    bool waiting = false;
    // Ends when the writer is seen waiting or has exited. The short waitForFinished is both the
    // pause between looks and the call that lets QProcess notice an exit, without which state
    // would not change.
    while (!waiting && writer.state() != QProcess::NotRunning) {
        waiting = waitsForTheLock();
        if (!waiting) writer.waitForFinished(10);
    }
    ASSERT_TRUE(waiting) << "the second writer did not wait: " << writer.readAllStandardError().toStdString();

    // The first writer's turn: a new version renamed in place, then the lock let go.
    Dictionary parameters = storedParameters(workflow);
    // Read while the second writer is known to be waiting, so these parameters cannot yet hold its
    // hint. The hint in the final document must therefore come from the second writer.
    parameters.set("userName", "From The First Writer");
    writeFile(path("next"), dataFromPropertyList(document({addUser(parameters)}), PropertyListFormat::Xml));
    ASSERT_TRUE(QFile::rename(path("next"), path("w.tmp")));
    // The system's rename replaces an existing file in one step. QFile::rename refuses when the
    // target exists, so it serves only for the step before. The lock stays on the old file, which
    // no longer has the name, and the waiting writer has to notice that.
    ASSERT_EQ(::rename(QFile::encodeName(path("w.tmp")).constData(), QFile::encodeName(workflow).constData()), 0);
    ::close(held);

    // The limit only keeps a writer that never gets the lock from hanging the test. Normally it
    // finishes soon after the lock is released.
    ASSERT_TRUE(writer.waitForFinished(120000));
    EXPECT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
    const Dictionary both = storedParameters(workflow);
    EXPECT_EQ(both.value(u"userName"), Value("From The First Writer")) << "the second writer read the new version";
    EXPECT_EQ(both.value(u"passwordHint"), Value("from the second writer"));
}

// Each case breaks either the stored encryption or the key file and expects status 1 with two
// lines: the localized text, then the exact reason and the variable to set. The old output has to
// survive, and no key file may be replaced or created, since a new key could not decrypt what an
// older one encrypted.
TEST_F(HalverdCommands, AStoredPasswordThatDoesNotDecryptFailsTheRunSayingWhy) {
    const QString workflow = path("w.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount(""))}), PropertyListFormat::Xml));
    ASSERT_EQ(halverd({"set", workflow, "--password"}, kSecret.toUtf8()).status, 0);
    const QByteArray crypt = *storedParameters(workflow).value(u"passwordCrypt").data();
    const QByteArray key = readFile(path("config/crypto.key"));
    // Writes a copy of the workflow under another name with only passwordCrypt exchanged. The
    // original stays intact, because the rows about key files need an encryption that is good.
    auto withCrypt = [&](const char* name, const QByteArray& data) {
        Dictionary parameters = storedParameters(workflow);
        parameters.set("passwordCrypt", data);
        writeFile(path(name), dataFromPropertyList(document({addUser(parameters)}), PropertyListFormat::Xml));
    };
    QByteArray flipped = crypt;
    // Changes the lowest bit of the last byte and keeps the length. The reason given is another
    // key, as altered data and a wrong key look the same when decryption fails.
    flipped[flipped.size() - 1] = char(flipped[flipped.size() - 1] ^ 0x01);
    withCrypt("flipped.workflow", flipped);
    // Three bytes less still leaves enough to try, so the result is the same reason as for a wrong
    // key. The copy cut to 10 bytes in the next line is too short for an attempt and is reported
    // as damaged.
    withCrypt("truncated.workflow", crypt.left(crypt.size() - 3));
    withCrypt("short.workflow", crypt.left(10));
    QDir().mkpath(path("other"));
    // A key file of an acceptable form with other content. Its mode is set to the owner's alone,
    // or the run would complain of the permissions before the key was tried.
    writeFile(path("other/crypto.key"), QByteArray(64, 'c') + "\n");
    QFile::setPermissions(path("other/crypto.key"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Holds the right key, so that only the read permission for others can be the reason for the
    // refusal.
    writeFile(path("open.key"), key);
    QFile::setPermissions(path("open.key"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    writeFile(path("empty.key"), "");
    QFile::setPermissions(path("empty.key"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    writeFile(path("out.plist"), "old output");

    const struct {
        const char* workflow;
        QString keyFile;
        const char* why;
    } cases[] = {
        {"flipped.workflow", {}, "another key"},
        {"truncated.workflow", {}, "another key"},
        {"short.workflow", {}, "damaged"},
        {"w.workflow", path("other/crypto.key"), "another key"},
        {"w.workflow", path("missing.key"), "there is no key file"},
        {"w.workflow", path("empty.key"), "holds 0 bytes"},
        {"w.workflow", path("open.key"), "others than its owner"},
    };
    for (const auto& c : cases) {
        std::map<QString, QString> env;
        // An empty name leaves the variable unset, and the key file in the configuration folder is
        // used, the one the password was encrypted with.
        if (!c.keyFile.isEmpty()) env["HALVERD_KEY_FILE"] = c.keyFile;
        Program p = halverd({"run", c.workflow, "--output", "out.plist"}, {}, env);
        EXPECT_EQ(p.status, 1) << c.workflow << " " << p.err.toStdString();
        // The final line break is trimmed first. Otherwise split would return an empty third part
        // and the count of 2 would not hold.
        const QStringList lines = p.err.trimmed().split(u'\n');
        ASSERT_EQ(lines.size(), 2) << p.err.toStdString();
        EXPECT_TRUE(lines[0].contains(localized("passwordErrorText"))) << p.err.toStdString();
        EXPECT_TRUE(lines[1].contains("does not decrypt") && lines[1].contains(c.why)) << p.err.toStdString();
        EXPECT_TRUE(lines[1].contains("set HALVERD_KEY_FILE to the key file")) << p.err.toStdString();
        EXPECT_EQ(readFile(path("out.plist")), "old output");
        EXPECT_TRUE(p.out.isEmpty());
    }
    // Under sudo the line names the key file in force and the calling user's, and how to give that.
    const passwd* caller = getpwuid(getuid());
    // The calling user is played by the account that runs the test. SUDO_USER carries its name,
    // and the expected path is built from the home folder in the user database, not from HOME,
    // which the test environment may set otherwise.
    ASSERT_TRUE(caller && caller->pw_dir);
    for (const QString& inForce : {path("missing.key"), path("other/crypto.key")}) {
        Program p = halverd({"run", "w.workflow", "--output", "out.plist"}, {},
                            {{"HALVERD_KEY_FILE", inForce}, {"SUDO_USER", QString::fromLocal8Bit(caller->pw_name)}});
        EXPECT_EQ(p.status, 1);
        const QString callers = QString::fromLocal8Bit(caller->pw_dir) + "/.config/halverd/crypto.key";
        EXPECT_TRUE(p.err.contains(inForce) && p.err.contains(callers)) << p.err.toStdString();
        EXPECT_TRUE(p.err.contains("'sudo HALVERD_KEY_FILE=" + callers + " halverd run")) << p.err.toStdString();
    }
    EXPECT_EQ(readFile(path("config/crypto.key")), key) << "the key in force is never replaced";
    EXPECT_FALSE(QFileInfo::exists(path("missing.key"))) << "a run makes no key to decrypt with";
    expectSecretNowhere();
}

// Follows a password from the command to the login blob in the output and compares the plain text
// there. Text given through --password is taken literally, and a reference filled by --env wins
// over an older encryption. A variable that is set but empty is refused, so no account gets an
// empty password by accident.
TEST_F(HalverdCommands, AGivenPasswordIsEncryptedWhateverItsShapeAndReplacesTheStoredOne) {
    // Fixing the key of the login blobs lets passwordInBlob take the password out again. This
    // tests the value that was encrypted and not only that some bytes are there.
    const std::map<QString, QString> key = {{"HALVERD_AUTOLOGIN_KEY", kBlobKeyHex}};
    const QString workflow = path("w.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount(""))}), PropertyListFormat::Xml));
    // Read through --password, text shaped like a reference or like the placeholder is a password.
    for (const QString& given : {QStringLiteral("$(NOT_A_VARIABLE)"), kPlaceholder}) {
        Program p = halverd({"set", workflow, "--password"}, given.toUtf8() + "\n");
        ASSERT_EQ(p.status, 0) << p.err.toStdString();
        const Dictionary stored = storedParameters(workflow);
        EXPECT_EQ(stored.value(u"password"), Value(kPlaceholder));
        ASSERT_TRUE(stored.value(u"passwordCrypt").isData());
        // The placeholder is stored in the password key in any case, so its presence in the file
        // says nothing. Only the other text can be searched for.
        if (given != kPlaceholder) {
            EXPECT_FALSE(readFile(workflow).contains(given.toUtf8()));
        }
        p = halverd({"run", workflow}, {}, key);
        ASSERT_EQ(p.status, 0) << p.err.toStdString();
        EXPECT_EQ(passwordInBlob(firstRecordBlob(p.out)), given.toUtf8());
    }

    // A reference filled by --env replaces whatever encryption the document still holds.
    ASSERT_EQ(halverd({"set", workflow, "--password"}, "the old password").status, 0);
    // The document is put together by hand, because set --password-reference would remove the
    // encryption. Here the reference stands beside the encryption of the old password, and the
    // blob must yield the value of PW.
    Dictionary parameters = storedParameters(workflow);
    parameters.set("password", "$(PW)");
    writeFile(workflow, dataFromPropertyList(document({addUser(parameters)}), PropertyListFormat::Xml));
    std::map<QString, QString> env = key;
    env["PW"] = kSecret;
    Program p = halverd({"run", workflow, "--env"}, {}, env);
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_EQ(passwordInBlob(firstRecordBlob(p.out)), kSecret.toUtf8());
    // Set but empty is refused as unset is.
    env["PW"] = "";
    p = halverd({"run", workflow, "--env"}, {}, env);
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.contains("PW, which is empty")) << p.err.toStdString();
    EXPECT_TRUE(p.out.isEmpty());
    EXPECT_FALSE(seen.contains(kSecret.toUtf8()));
}

// Collects the rules for arguments: short options, a dash for standard input, the words for yes
// and no, unknown parameter names and language codes. The blocks share one workflow and run in
// order, and several read back what an earlier set has stored.
TEST_F(HalverdCommands, CommandLineConventions) {
    const QString workflow = path("conventions.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "userName=Jane Doe", "userImagePath=/faces/jane.png"}).status, 0);
    const QByteArray document = readFile(workflow);

    // Short options other than -h are unknown options, never file names.
    for (const QStringList& args : {QStringList{"run", workflow, "-o", "out"}, QStringList{"show", "-x", workflow}}) {
        Program p = halverd(args);
        EXPECT_EQ(p.status, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.err.contains("unknown option -")) << p.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(path("out")));
    }

    // "-" as WORKFLOW: read from standard input by the commands that only read it.
    Program p = halverd({"show", "-"}, document);
    EXPECT_EQ(p.status, 0) << p.err.toStdString();
    // The output equals the input byte for byte, so the default form of show is the same text that
    // new and set write to a file.
    EXPECT_EQ(p.out, document);
    p = halverd({"run", "-", "--format", "json"}, document);
    EXPECT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_TRUE(p.out.contains("\"shortName\": \"janedoe\"")) << p.out.toStdString();
    p = halverd({"show", "-"}, "not a property list");
    EXPECT_EQ(p.status, 2);
    // The message speaks of standard input and not of a dash, which would look like a strange file
    // name.
    EXPECT_TRUE(p.err.startsWith("halverd: standard input: ")) << p.err.toStdString();
    // The first three would have to write the document back, and standard input has no place to
    // write to. The last would need one stream both as the workflow and as the items.
    for (const QStringList& args : {QStringList{"set", "-", "userName=X"}, QStringList{"update", "-"},
                                    QStringList{"add", "-", kAddUser}, QStringList{"run", "-", "--input", "-"}}) {
        p = halverd(args, document);
        EXPECT_EQ(p.status, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.out.isEmpty());
    }
    // Confirms that the dash was not taken as a name and that no such file was made.
    EXPECT_FALSE(QFileInfo::exists(path("-")));

    // Booleans in the words of a usage, of settings and of pipelines.
    struct Answer {
        const char* given;
        // No value means that the word has to be refused with status 2. Accepted words are matched
        // without regard to case, as No and TRUE show.
        std::optional<bool> stored;
    } answers[] = {{"yes", true}, {"No", false}, {"TRUE", true},          {"false", false},
                   {"1", true},   {"0", false},  {"maybe", std::nullopt}, {"", std::nullopt}};
    for (const Answer& a : answers) {
        p = halverd({"set", workflow, "--bool", QStringLiteral("isAdministrator=%1").arg(a.given)});
        EXPECT_EQ(p.status, a.stored ? 0 : 2) << a.given << ": " << p.err.toStdString();
        if (a.stored) {
            EXPECT_EQ(storedParameters(workflow).value(u"isAdministrator"), Value(*a.stored)) << a.given;
        }
    }

    // A key the action does not know is stored with a warning; one it knows without.
    p = halverd({"set", workflow, "usrName=Jane", "passwordHint=the usual"});
    // The command succeeds in spite of the warning. One line in all means that passwordHint, set
    // in the same command, raised none.
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err.count('\n'), 1) << p.err.toStdString();
    EXPECT_TRUE(
        p.err.startsWith("halverd: set: warning: action 0 (com.zelmor.halverd.action.AddUser) has no parameter "
                         "\"usrName\""))
        << p.err.toStdString();
    EXPECT_EQ(storedParameters(workflow).value(u"usrName"), Value("Jane"));

    // A language is stored in its canonical form, and only one that has a name.
    struct Language {
        const char* given;
        // A null pointer marks a code that is refused. Accepted ones are brought to one form: an
        // underscore as separator, a region in capitals, a script with a capital first letter, so
        // de-at is stored as de_AT and sr-latn as sr_Latn.
        const char* stored;
    } languages[] = {
        {"de-at", "de_AT"}, {"pt_br", "pt_BR"}, {"sr-latn", "sr_Latn"}, {"qqq", nullptr}, {"not a language", nullptr}};
    for (const Language& l : languages) {
        p = halverd({"set", workflow, QStringLiteral("userLanguage=%1").arg(l.given)});
        EXPECT_EQ(p.status, l.stored ? 0 : 2) << l.given << ": " << p.err.toStdString();
        EXPECT_TRUE(p.err.isEmpty() == bool(l.stored)) << p.err.toStdString();
        if (l.stored) {
            EXPECT_EQ(storedParameters(workflow).value(u"userLanguage"), Value(l.stored)) << l.given;
        }
    }
    // The two refused codes came after sr-latn in the table, so the last accepted value must still
    // be there.
    EXPECT_EQ(storedParameters(workflow).value(u"userLanguage"), Value("sr_Latn"));
}

// Binary data can garble a terminal, so run refuses to print it there by default. Writing --output
// - counts as asking for it. A pseudo-terminal stands in for the screen, as the output of the
// halverd helper is a pipe.
TEST_F(HalverdCommands, BinaryItemsGoToATerminalOnlyWhenAskedFor) {
    const QString workflow = path("binary.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    ASSERT_EQ(halverd({"set", workflow, "userName=Jane Doe", "userImagePath=/faces/jane.png"}).status, 0);
    int master = -1, terminal = -1;
    char terminalName[256] = {};
    ASSERT_EQ(openpty(&master, &terminal, terminalName, nullptr, nullptr), 0);
    // Nothing waits for the terminal: what it holds is read once the program has ended.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    auto runOnTerminal = [&](const QStringList& args) {
        QProcess process;
        process.setProcessEnvironment(programEnvironment());
        // QProcess opens the terminal by name as the child's standard output, so the program finds
        // a real terminal there while its errors still come back through a pipe.
        process.setStandardOutputFile(QString::fromLocal8Bit(terminalName));
        process.start(QStringLiteral(HALVERD_BINARY), args);
        // Closes the child's standard input, so a command that read from it would meet the end at
        // once and not wait for the test.
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(60000));
        return std::pair{process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
    };
    auto [status, err] = runOnTerminal({"run", workflow, "--format", "binary"});
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(err.contains("binary output is not written to a terminal")) << err.toStdString();
    std::tie(status, err) = runOnTerminal({"run", workflow, "--format", "binary", "--output", "-"});
    EXPECT_EQ(status, 0) << err.toStdString();
    // What reached the terminal is the binary property list.
    char head[8] = {};
    // The reading side does not block, so an empty terminal makes this check fail immediately. The
    // first six of the eight bytes are the signature of a binary property list.
    EXPECT_EQ(read(master, head, sizeof head), ssize_t(sizeof head));
    EXPECT_EQ(QByteArray(head, 6), "bplist");
    // Closed only after reading: on Linux, reading from the master side gives an error once no
    // process has the terminal side open.
    close(terminal);
    close(master);
}

// A one-action workflow and an input of 6000 items: enough for the progress line to show.
void writeLargeRun(const QString& workflow, const QString& input) {
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount(""))}), PropertyListFormat::Xml));
    Array items;
    // The items are numbered from 0 to 5999, so a test can tell from the last one that the end
    // arrived and in the right place.
    for (int i = 0; i < 6000; ++i) items.push_back(Value(Dictionary{{"index", i}}));
    writeFile(input, dataFromPropertyList(Value(std::move(items)), PropertyListFormat::Binary));
}

}  // namespace

// Progress is meant for a person at a terminal. In a pipeline standard error must stay empty even
// for a run large enough to show it, or scripts that treat text there as trouble would be misled.
TEST_F(HalverdCommands, ALargeRunShowsNoProgressWhenStandardErrorIsNoTerminal) {
    const QString workflow = path("large.workflow");
    writeLargeRun(workflow, path("large.plist"));
    for (const char* format : {"xml", "binary", "json"}) {
        Program p = halverd({"run", workflow, "--input", "large.plist", "--output", "out", "--format", format});
        ASSERT_EQ(p.status, 0) << p.err.toStdString();
        EXPECT_EQ(p.err, "") << format;
        // JSON output is not a property list, so propertyListFromData is not used on it. For this
        // format the status and the silence on standard error are what is checked.
        if (QByteArray(format) == "json") continue;
        Expected<Value> out = propertyListFromData(readFile(path("out")));
        ASSERT_TRUE(out && out->array()) << format;
        ASSERT_EQ(out->array()->size(), 6000u);
        // The count shows that nothing was lost or doubled, and the index of the last item that it
        // is the one that came last in the input.
        EXPECT_EQ(out->array()->back().dictionary()->value(u"index"), Value(5999));
        EXPECT_EQ(out->array()->back().dictionary()->value(u"kUserArrayKey").array()->size(), 1u);
    }
    // Standard output gets every item too before the program ends.
    Program p = halverd({"run", workflow, "--input", "large.plist", "--output", "-", "--format", "binary"});
    ASSERT_EQ(p.status, 0) << p.err.toStdString();
    Expected<Value> out = propertyListFromData(p.out);
    ASSERT_TRUE(out && out->array());
    ASSERT_EQ(out->array()->size(), 6000u);
    EXPECT_EQ(out->array()->back().dictionary()->value(u"index"), Value(5999));
}

// On a terminal the same run shows its phases, named in the user's language: the names are
// looked up only once the line shows, as the run starts and as its items are written.
TEST_F(HalverdCommands, ALargeRunShowsItsPhasesOnATerminalInTheUsersLanguage) {
    const QString workflow = path("large.workflow");
    writeLargeRun(workflow, path("large.plist"));
    int master = -1, terminal = -1;
    char terminalName[256] = {};
    ASSERT_EQ(openpty(&master, &terminal, terminalName, nullptr, nullptr), 0);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    QProcess process;
    process.setProcessEnvironment(programEnvironment({{"LANGUAGE", "de"}}));
    // The names of the input and output are relative, so the child has to start in the fixture's
    // folder. The halverd helper takes care of this elsewhere, but this process is started by
    // hand.
    process.setWorkingDirectory(dir.path());
    process.setStandardErrorFile(QString::fromLocal8Bit(terminalName));
    process.start(QStringLiteral(HALVERD_BINARY), {"run", workflow, "--input", "large.plist", "--output", "out"});
    process.closeWriteChannel();
    // Nothing reads the terminal while the program runs, so all of its progress has to fit into
    // the terminal's buffer. A much larger run here could block on writing and reach the time
    // limit.
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0);
    QByteArray shown;
    char chunk[4096];
    // Reads until nothing is left. The terminal side is still open in the test, so a blocking read
    // would wait here forever, while the one set up above returns -1 and ends the loop.
    for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) shown.append(chunk, n);
    close(terminal);
    close(master);
    const QString line = QString::fromUtf8(shown);
    // The buffer holds everything that was ever sent, including text that a later update of the
    // line replaced. That is why both phases can be found after the run has ended.
    EXPECT_TRUE(line.contains(u"com.zelmor.halverd.action.AddUser wird ausgeführt")) << line.toStdString();
    EXPECT_TRUE(line.contains(u"Schreiben")) << line.toStdString();
}

}  // namespace halverd

namespace halverd {
namespace {

// XML cannot hold most control characters, so a key with one is refused before the document is
// touched. The second half starts from a binary file that already has such a key: saving and the
// default show refuse it and name the character, and JSON, which can escape it, still works.
TEST_F(HalverdCommands, AKeyWithAControlCharacterIsRefusedAndTheWorkflowKept) {
    const QString workflow = path("keys.workflow");
    ASSERT_EQ(halverd({"new", workflow}).status, 0);
    const QByteArray before = readFile(workflow);
    // The rows reach a key through a plain assignment, --bool and --unset. A hexadecimal escape in
    // C++ takes in as many hexadecimal digits as follow it, so a new row needs another kind of
    // character after the escape, as = and [ are here.
    const QStringList cases[] = {
        {"set", workflow, QStringLiteral("k\x01=v")},
        {"set", workflow, QStringLiteral("k\x0b=v")},
        {"set", workflow, QStringLiteral("k\x1b[31m=v")},
        {"set", workflow, "--bool", QStringLiteral("flag\x7f=yes")},
        {"set", workflow, "--unset", QStringLiteral("k\x01")},
        {"set", workflow, QStringLiteral("two\nlines=v")},
    };
    for (const QStringList& args : cases) {
        Program p = halverd(args);
        const std::string name = args.join(' ').toStdString();
        EXPECT_EQ(p.status, 2) << name;
        EXPECT_TRUE(p.err.contains("holds a control character")) << p.err.toStdString();
        EXPECT_EQ(readFile(workflow), before) << name;
    }
    // A binary document may hold such a key already: it is never saved (nor shown) as an empty
    // or cut text.
    const QString binary = path("binary.workflow");
    // Written as binary because the XML form of this document could not be made. The key is put in
    // directly, since set would not accept it.
    writeFile(binary, dataFromPropertyList(document({addUser(Dictionary{{QStringLiteral("k\x01"), "v"}})}),
                                           PropertyListFormat::Binary));
    const QByteArray stored = readFile(binary);
    for (const QStringList& args :
         {QStringList{"update", binary}, QStringList{"set", binary, "passwordHint=h"}, QStringList{"show", binary}}) {
        Program p = halverd(args);
        EXPECT_EQ(p.status, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.err.contains("U+0001, which XML cannot hold")) << p.err.toStdString();
        EXPECT_TRUE(p.out.isEmpty());
        EXPECT_EQ(readFile(binary), stored) << args.join(' ').toStdString();
    }
    EXPECT_EQ(halverd({"show", binary, "--format", "json"}).status, 0);
}

TEST_F(HalverdCommands, MessagesShowControlCharactersAsEscapes) {
    struct Case {
        QStringList args;
        const char* shown;
    } cases[] = {
        {{"show", QStringLiteral("a\nb.workflow")}, "a\\nb.workflow"},
        {{"show", QStringLiteral("\x1b]0;title\x07.workflow")}, "\\e]0;title\\a.workflow"},
        {{"set", path("none.workflow"), QStringLiteral("no-assignment\x1b[2J")}, "no-assignment\\e[2J"},
        {{QStringLiteral("cmd\x85")}, "cmd\\u0085"},
        // Separators that break a line on some terminals, and controls that reorder what follows.
        {{"show", QStringLiteral("a\u2028b\u2029c.workflow")}, "a\\u2028b\\u2029c.workflow"},
        {{"show", QStringLiteral("\u202Egnp.workflow")}, "\\u202egnp.workflow"},
        {{"show", QStringLiteral("\u2066x\u2069\u200F\u061C.workflow")}, "\\u2066x\\u2069\\u200f\\u061c.workflow"},
    };
    for (const Case& c : cases) {
        Program p = halverd(c.args);
        const std::string name = c.args.join(' ').toStdString();
        EXPECT_EQ(p.status, 2) << name;
        EXPECT_EQ(p.err.count(u'\n'), 1) << "one line: " << p.err.toStdString();
        EXPECT_TRUE(p.err.contains(QString::fromUtf8(c.shown))) << p.err.toStdString();
        // The last character is the line break that ends the message. It is a control character
        // itself and is cut off before the check.
        for (const QChar ch : p.err.chopped(1)) {
            EXPECT_NE(ch.category(), QChar::Other_Control) << name << ": U+" << std::hex << int(ch.unicode());
            // Beyond the escapes expected in a row, the whole message is searched by Unicode
            // category for characters that break or reorder lines. The zero width joiner, U+200D,
            // is the one format character that may stand as it is.
            EXPECT_FALSE(ch.category() == QChar::Separator_Line || ch.category() == QChar::Separator_Paragraph ||
                         (ch.category() == QChar::Other_Format && ch.unicode() != 0x200D))
                << name << ": U+" << std::hex << int(ch.unicode());
        }
    }
}

// rawHalverd passes arguments and variables as bytes, because a QString could not carry these
// unchanged. Replacing bad bytes would make a file under another name or encrypt another password
// than the one given, so the program has to refuse and name the source.
TEST_F(HalverdCommands, BytesThatAreNoUtf8TextAreRefusedNotChanged) {
    // A file name: nothing is made under another name.
    RawProgram p = rawHalverd({"new", "\xff\xfe.workflow"});
    EXPECT_EQ(p.status, 2) << p.err.toStdString();
    EXPECT_TRUE(p.err.contains("not valid UTF-8")) << p.err.toStdString();
    // Has to come before the test writes its own workflow. The folder holds no files yet, so a
    // file made under a repaired name would be seen whatever that name was.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList());
    const QString workflow = path("env.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount("$(ACCOUNT_PASSWORD)"))}),
                                             PropertyListFormat::Xml));
    // A value on the command line, and a password in the environment, as set --password refuses it.
    p = rawHalverd({"set", QFile::encodeName(workflow), "passwordHint=caf\xe9"});
    EXPECT_EQ(p.status, 2) << p.err.toStdString();
    const QByteArray before = readFile(workflow);
    // The first password ends in a lone 0xE9, an accented letter in Latin-1 but incomplete as
    // UTF-8, and the bytes of the second do not occur in UTF-8 at all. The third is valid. It
    // stands last because it creates out.plist, which the refused rows expect to be missing.
    struct Case {
        QByteArray password;
        int status;
    } cases[] = {{"caf\xe9", 2}, {"\xff\xfe", 2}, {"\xc3\xa9t\xc3\xa9", 0}};
    for (const Case& c : cases) {
        p = rawHalverd({"run", QFile::encodeName(workflow), "--env", "--output", "out.plist"},
                       {"ACCOUNT_PASSWORD=" + c.password});
        EXPECT_EQ(p.status, c.status) << c.password.toHex().constData() << ": " << p.err.toStdString();
        if (c.status == 2) {
            EXPECT_TRUE(p.err.contains("ACCOUNT_PASSWORD") && p.err.contains("not valid UTF-8")) << p.err.toStdString();
            EXPECT_EQ(p.err.count('\n'), 1) << p.err.toStdString();
            EXPECT_FALSE(QFileInfo::exists(path("out.plist")));
        }
    }
    EXPECT_EQ(readFile(workflow), before);
    // A setting that names a file: no file is made or looked for under another name.
    for (const QByteArray& setting : {QByteArray("XDG_CONFIG_HOME=") + QFile::encodeName(dir.path()) + "/\xff",
                                      QByteArray("HALVERD_LANGUAGE_LIST=\xfe.plist")}) {
        p = rawHalverd({"set", QFile::encodeName(workflow), "passwordHint=h"}, {setting});
        EXPECT_EQ(p.status, 2) << setting.constData();
        // The part before the equals sign is the name of the variable, and the message has to give
        // it. The value cannot be shown as it is.
        EXPECT_TRUE(p.err.contains(setting.left(setting.indexOf('='))) && p.err.contains("not valid UTF-8"))
            << p.err.toStdString();
        EXPECT_EQ(readFile(workflow), before);
    }
    // The version needs no language list, so a bad value in that variable must not keep it from
    // being printed.
    EXPECT_EQ(rawHalverd({"--version"}, {"HALVERD_LANGUAGE_LIST=\xfe.plist"}).status, 0);
}

// A closed standard output is not taken by the next file the program opens: what is meant for
// it fails, naming the cause, and nothing goes elsewhere.
TEST_F(HalverdCommands, AClosedStandardOutputFailsWithItsCause) {
    ASSERT_EQ(halverd({"new", "closed.workflow"}).status, 0);
    for (const std::vector<QByteArray>& args :
         std::vector<std::vector<QByteArray>>{{"show", "closed.workflow"}, {"actions"}, {"languages"}}) {
        // With descriptor 1 closed, the next file opened would get that number, the lowest one
        // free, and the output would land in that file. The error for a bad descriptor shows that
        // this did not happen.
        RawProgram p = rawHalverd(args, {}, RawOutput::Closed);
        EXPECT_EQ(p.status, 2) << args.front().constData();
        EXPECT_TRUE(p.err.contains("standard output: cannot be written: " + QByteArray(std::strerror(EBADF))))
            << args.front().constData() << ": " << p.err.constData();
    }
}

// Output is buffered, so a write can fail as late as the end of the program. Help and version have
// to notice that too and end with 2, or a script that saves them would keep an empty or cut file
// and see success.
TEST_F(HalverdCommands, HelpAndVersionThatCannotBeWrittenFail) {
    // Three ways to fail: no descriptor at all, a pipe that nobody reads, and a file that takes
    // the first four bytes and no more. The pipe case also demands an ordinary exit with a
    // message, where the broken pipe signal would by default end the process.
    for (const RawOutput output : {RawOutput::Closed, RawOutput::PipeWithoutReader, RawOutput::FileOfFourBytesAtMost}) {
        for (const std::vector<QByteArray>& args : std::vector<std::vector<QByteArray>>{{"--help"},
                                                                                        {"--version"},
                                                                                        {"set", "--help"},
                                                                                        {"run", "-h"},
                                                                                        {"languages", "--help"},
                                                                                        {"edit", "--help"}}) {
            RawProgram p = rawHalverd(args, {}, output);
            EXPECT_EQ(p.status, 2) << args.front().constData() << " output " << int(output);
            EXPECT_TRUE(p.err.contains("standard output: cannot be written")) << p.err.constData();
        }
    }
    // The same call with an ordinary output succeeds, so the failures above come from the output
    // and not from the way the program was started.
    RawProgram p = rawHalverd({"--version"});
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(p.out.startsWith("halverd ")) << p.out.constData();
}

// An automatic-login blob gives the password back to whoever has the key, so it is kept from
// places where others may see it. A terminal is refused unless --output - asks for it, and an
// existing file that others can read is written with a warning. Records without a blob meet
// neither rule, which the same steps with autoLoginUser off confirm.
TEST_F(HalverdCommands, AutomaticLoginBlobsStayOffTerminalsAndOpenFilesAreWarnedOf) {
    const QString workflow = path("autologin.workflow");
    writeFile(workflow, dataFromPropertyList(document({addUser(completeAccount("$(ACCOUNT_PASSWORD)"))}),
                                             PropertyListFormat::Xml));
    const std::map<QString, QString> secret = {{"ACCOUNT_PASSWORD", kSecret}};
    int master = -1, terminal = -1;
    char terminalName[256] = {};
    ASSERT_EQ(openpty(&master, &terminal, terminalName, nullptr, nullptr), 0);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    auto runOnTerminal = [&](QStringList args) {
        QProcess process;
        process.setProcessEnvironment(programEnvironment({{"ACCOUNT_PASSWORD", kSecret}}));
        process.setWorkingDirectory(dir.path());
        process.setStandardOutputFile(QString::fromLocal8Bit(terminalName));
        process.start(QStringLiteral(HALVERD_BINARY), args);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(60000));
        return std::pair{process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
    };
    // JSON is plain text, so the refusal here is about the blob and not about binary data, unlike
    // in BinaryItemsGoToATerminalOnlyWhenAskedFor.
    auto [status, err] = runOnTerminal({"run", workflow, "--env", "--format", "json"});
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(err.contains("automatic-login blobs") && err.contains("--output -")) << err.toStdString();
    char head[64] = {};
    // Read without blocking, an untouched terminal returns -1. The message of the refusal went to
    // standard error, which is a pipe here, so even one byte would be output that should not have
    // come.
    EXPECT_LT(read(master, head, sizeof head), 1) << "nothing reached the terminal";
    // A file name that names the terminal is the terminal all the same: a link such as /dev/stdout
    // and one to the terminal, both made in the test's own folder.
    const QString standardOutputLink = dir.filePath("stdout"), terminalLink = dir.filePath("terminal");
    // The link leads to whatever the opening process has as its standard output. For the child
    // that is the terminal, although the link is made by the test, whose own output is something
    // else.
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/fd/1"), standardOutputLink));
    ASSERT_TRUE(QFile::link(QString::fromLocal8Bit(terminalName), terminalLink));
    for (const QString& output : {standardOutputLink, terminalLink}) {
        std::tie(status, err) = runOnTerminal({"run", workflow, "--env", "--format", "json", "--output", output});
        EXPECT_EQ(status, 2) << output.toStdString();
        EXPECT_TRUE(err.contains("automatic-login blobs") && err.contains("--output -")) << err.toStdString();
        EXPECT_LT(read(master, head, sizeof head), 1) << output.toStdString() << ": nothing reached the terminal";
    }
    std::tie(status, err) = runOnTerminal({"run", workflow, "--env", "--format", "json", "--output", "-"});
    EXPECT_EQ(status, 0) << err.toStdString();
    EXPECT_GT(read(master, head, sizeof head), 0);
    close(terminal);
    close(master);
    // Records without a blob reach the terminal as before.
    Dictionary noAutologin = completeAccount("$(ACCOUNT_PASSWORD)");
    // The same account with automatic login switched off, so its records still have an encrypted
    // password but no blob.
    noAutologin.set("autoLoginUser", Value(false));
    writeFile(path("plain.workflow"), dataFromPropertyList(document({addUser(noAutologin)}), PropertyListFormat::Xml));
    // The first pair was closed, so a new terminal is needed. The lambda refers to terminalName
    // and picks up the new name by itself. Nothing is read from this one; the status alone shows
    // that the output was allowed.
    ASSERT_EQ(openpty(&master, &terminal, terminalName, nullptr, nullptr), 0);
    std::tie(status, err) = runOnTerminal({"run", path("plain.workflow"), "--env", "--format", "json"});
    EXPECT_EQ(status, 0) << err.toStdString();
    close(terminal);
    close(master);

    // A file: new ones are the owner's alone; one that others can read keeps its mode, with a warning.
    struct Case {
        const char* name;
        // No value means that the file does not exist before the run, and the mode expected
        // afterwards is then 0600. Otherwise it is both the mode given to the old file and the one
        // it must still have.
        std::optional<mode_t> mode;
        bool warned;
    } files[] = {{"new.json", std::nullopt, false},
                 {"private.json", 0600, false},
                 {"group.json", 0640, true},
                 {"world.json", 0604, true}};
    for (const Case& c : files) {
        if (c.mode) {
            writeFile(path(c.name), "old");
            // chmod sets exactly these bits, while the mode of a newly written file also depends
            // on the umask of whoever runs the tests.
            ASSERT_EQ(chmod(QFile::encodeName(path(c.name)).constData(), *c.mode), 0);
        }
        Program p = halverd({"run", workflow, "--env", "--format", "json", "--output", c.name}, {}, secret);
        EXPECT_EQ(p.status, 0) << c.name << p.err.toStdString();
        // Compares two truth values, so a missing warning fails as much as a needless one. Reading
        // by the group alone, 0640, and by others alone, 0604, each has to be enough to cause it.
        EXPECT_EQ(p.err.contains("warning") && p.err.contains("make it 0600"), c.warned)
            << c.name << p.err.toStdString();
        struct stat st {};
        ASSERT_EQ(stat(QFile::encodeName(path(c.name)).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode.value_or(0600)) << c.name;
    }
    // Records without a blob go to a file others can read without a warning.
    writeFile(path("plain.json"), "old");
    // This mode is readable by group and others, which brought the warning above. Without a blob
    // in the records it must bring none, so the warning depends on the content as well as on the
    // mode.
    ASSERT_EQ(chmod(QFile::encodeName(path("plain.json")).constData(), 0644), 0);
    Program p =
        halverd({"run", path("plain.workflow"), "--env", "--format", "json", "--output", "plain.json"}, {}, secret);
    EXPECT_EQ(p.status, 0) << p.err.toStdString();
    EXPECT_FALSE(p.err.contains("warning")) << p.err.toStdString();
    EXPECT_TRUE(p.out.isEmpty());
}

}  // namespace
}  // namespace halverd
