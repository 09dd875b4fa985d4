// The account-options action on the build tree's bundle: what it adds to which record, what it
// refuses (each refusal leaves every item as it was), the keys checked by ssh-keygen, what it
// adds to an exported account, and its form.
#include "actions/AccountOptions/form/AccountOptionsForm.h"
#include "actions/AccountOptions/run/AccountOptionsAction.h"
#include "core/Bundle.h"

#include "support/QtPrinting.h"
#include "support/ScopedEnvironment.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>

#include "toolkit/FormHandle.h"

#include <gtest/gtest.h>

namespace halverd {
namespace {

// The plugin folder is a macro that must expand to a string literal, since the file name is joined
// to it at compile time. The tests therefore load the bundle of this build tree.
const QString kBundle = QStringLiteral(HALVERD_BUILD_PLUGIN_DIR "/AccountOptions.halverdaction");
// Serves to make the test keys and to decide whether the key test can run at all. The checker the
// action runs can be set apart from it, through HALVERD_SSH_KEYGEN.
const QString kSshKeygen = QStringLiteral("/usr/bin/ssh-keygen");

// The full name is the same in each record, so two of them differ by "shortName" alone.
Dictionary record(const QString& shortName) { return Dictionary{{"userName", "Someone"}, {"shortName", shortName}}; }

// A workflow item keeps its account records as a list. Their order matters: with no short name
// given, the options go to the last one.
Value item(Array records) { return Value(Dictionary{{"kUserArrayKey", std::move(records)}}); }

// A fresh public key of ssh-keygen's own making, in a folder of the test's.
QString makePublicKey(const QTemporaryDir& dir, const QString& name) {
    // The passphrase comes with -N, so ssh-keygen does not stop to ask for one. It writes the
    // private key to `name` and the public key to `name`.pub. A name may be used once per folder,
    // as ssh-keygen asks before it overwrites a file.
    QProcess process;
    process.start(kSshKeygen, {"-q", "-t", "ed25519", "-N", "", "-C", name + "@example", "-f", dir.filePath(name)});
    // A tool that does not start, takes more than a minute or reports failure gives an empty text,
    // which the caller has to check.
    if (!process.waitForFinished(60000) || process.exitCode() != 0) return {};
    QFile file(dir.filePath(name + ".pub"));
    // Without the line end the key can be joined into longer texts and compared with a list entry
    // as it is.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// Each test gets a new action with the bundle's default parameters, changes some with set(), calls
// run() and compares `output`. The environment is declared before the action, so it is in force
// when the action is made and until after it is destroyed.
class AccountOptionsRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The bundle has to be set first: the next line reads the defaults from its definition.
        action.setBundle(Bundle::bundleWithPath(kBundle).value());
        // Replaces the whole dictionary, not single keys. Tests repeat this line between runs to
        // drop what an earlier case has set.
        action.parameters() = *action.bundle()->definition().value(u"parameters").dictionary();
    }
    // Writes straight into the parameters, past acceptParameterValue(), so a bad value reaches the
    // run and has to be refused there.
    void set(const char* key, Value value) { action.parameters().set(QString::fromUtf8(key), std::move(value)); }
    // The run's error text; empty when it succeeded. The output goes to `output`.
    QString run(const Value& input) {
        // A new Error for each run, so the message of an earlier refusal cannot be taken for this
        // one's.
        Error error;
        output = action.runWithInput(input, &error);
        return error.localizedDescription();
    }

    // The messages are compared as English text, so the language must not come from the machine
    // the tests run on.
    testing::ScopedEnvironment environment{{"LANGUAGE", "en"}, {"HALVERD_TRACE", "off"}};
    AccountOptionsAction action;
    Value output;
};

TEST_F(AccountOptionsRun, AddsTheOptionsToTheNamedOrLastRecordOfEveryItem) {
    set("loginShell", " /bin/bash ");
    set("extraGroups", "audio, video,audio");
    set("userID", "1500");
    set("expirePassword", true);
    // The last record is sam in the first item and jane in the second, so a run that looked for
    // one fixed name or position would not pass.
    const Value input(Array{item({Value(record("jane")), Value(record("sam"))}), item({Value(record("jane"))})});
    ASSERT_EQ(run(input), QString());
    // The texts set above are tidied on the way: the spaces around the path go, "audio,
    // video,audio" becomes a list of two with the repeat dropped, and "1500" becomes a number.
    const Dictionary options{{"loginShell", "/bin/bash"},
                             {"extraGroups", Array{Value("audio"), Value("video")}},
                             {"userID", 1500},
                             {"expirePassword", true}};
    Dictionary jane = record("jane"), sam = record("sam");
    for (const auto& [key, value] : options) sam.set(key, value);
    for (const auto& [key, value] : options) jane.set(key, value);
    // Empty "shortName": the last record of each item.
    EXPECT_EQ(output, Value(Array{item({Value(record("jane")), Value(sam)}), item({Value(jane)})}));
    EXPECT_EQ(input.array()->front(), item({Value(record("jane")), Value(record("sam"))}))
        << "the input is not changed";

    // Named: that record. A second action adds to the lists, and a switch left off adds nothing.
    set("shortName", "jane");
    set("loginShell", "");
    set("userID", "");
    set("expirePassword", false);
    set("extraGroups", "video, plugdev");
    set("lockPassword", true);
    // Kept as a copy because run() overwrites `output`. It is the input of the next two runs, so
    // the second run meets records that already hold options.
    const Value first = output;
    ASSERT_EQ(run(first), QString());
    // This jane already has audio and video from the first run. Adding "video, plugdev" leaves
    // video where it is and puts plugdev at the end. Her shell, user ID and expiry stay too: an
    // empty text or a switch turned off removes nothing.
    jane.set("extraGroups", Array{Value("audio"), Value("video"), Value("plugdev")});
    jane.set("lockPassword", true);
    // The jane of the first item got nothing in the first run, as sam was last there, so her list
    // starts with the new groups. Sam is not named now and keeps what he had.
    Dictionary janeBefore = record("jane");
    janeBefore.set("extraGroups", Array{Value("video"), Value("plugdev")});
    janeBefore.set("lockPassword", true);
    EXPECT_EQ(output, Value(Array{item({Value(janeBefore), Value(sam)}), item({Value(jane)})}));

    // Nothing given: the items pass unchanged.
    action.parameters() = *action.bundle()->definition().value(u"parameters").dictionary();
    ASSERT_EQ(run(first), QString());
    EXPECT_EQ(output, first);
}

TEST_F(AccountOptionsRun, RefusesWhatNoImageCouldTakeAndChangesNoItem) {
    // Item 0 has only jane and item 1 only sam. The case that names sam therefore fails at the
    // first item, though the second could take the options.
    const Value input(Array{item({Value(record("jane"))}), item({Value(record("sam"))})});
    // `says` is a part of the message, or all of it. For the user ID the cases sit on the edges: 0
    // is below the range, 4294967295 (2^32 - 1) is one above its end, and 65534 lies within it but
    // is reserved.
    const struct {
        const char* key;
        Value value;
        const char* says;
    } cases[] = {
        {"loginShell", "bash", "The login shell \"bash\" is not an absolute path."},
        {"loginShell", "/bin/ba:sh", "holds a colon, white space or a control character"},
        {"loginShell", "/bin/../sh", "has an empty, \".\" or \"..\" part"},
        {"loginShell", "$(SHELL)",
         "\"loginShell\" is the variable reference $(SHELL), which was not filled in (run with --env)"},
        {"extraGroups", "audio, -bad", "\"-bad\" is no valid group name"},
        {"extraGroups", "audio, 1000", "\"1000\" is no valid group name"},
        {"userID", "12a", "The user ID \"12a\" is not a number"},
        {"userID", "0", "The user ID 0 is out of range (1 to 4294967294)."},
        {"userID", "4294967295", "is out of range"},
        {"userID", "65534", "The user ID 65534 is reserved"},
        {"shortName", "sam", "Item 0 has no account record with the short name \"sam\"."},
    };
    // Starting from the defaults each time leaves one bad value per run, so the message can come
    // from no other.
    for (const auto& c : cases) {
        action.parameters() = *action.bundle()->definition().value(u"parameters").dictionary();
        set(c.key, c.value);
        const QString error = run(input);
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.says))) << c.key << ": " << error.toStdString();
        // Even a refused run sets `output`: it hands back the input as it came.
        EXPECT_EQ(output, input) << c.key;
    }
    action.parameters() = *action.bundle()->definition().value(u"parameters").dictionary();
    // Items are counted from 0. The first is in order here, and the empty dictionary, item 1, is
    // the one refused.
    EXPECT_TRUE(
        run(Value(Array{item({Value(record("jane"))}), Value(Dictionary{})})).contains("Item 1 has no account record"));
    EXPECT_TRUE(run(Value("not a list")).contains("works only on a list of workflow items"));

    // In the user's language.
    testing::ScopedEnvironment german{{"LANGUAGE", "de"}};
    set("userID", "0");
    // The action was made while the language was English, so a German message shows that the
    // language is looked up later than that, not fixed with the action.
    EXPECT_TRUE(run(input).contains(QString::fromUtf8("Die Benutzerkennung 0 liegt außerhalb des Bereichs")))
        << run(input).toStdString();
}

TEST_F(AccountOptionsRun, EachKeyIsCheckedBySshKeygen) {
    if (!QFileInfo(kSshKeygen).isExecutable()) GTEST_SKIP() << "no " << kSshKeygen.toStdString();
    QTemporaryDir dir;
    const QString jane = makePublicKey(dir, "jane"), laptop = makePublicKey(dir, "laptop");
    // An empty text would pass for a blank line below instead of a key, so the test stops here if
    // one was not made.
    ASSERT_FALSE(jane.isEmpty() || laptop.isEmpty());
    const Value input(Array{item({Value(record("jane"))})});
    // Comments and blank lines are no keys; options before a key are kept; a repeat counts once.
    set("authorizedKeys",
        "# jane's keys\r\n" + jane + "\r\n\n  from=\"10.0.0.0/8\",no-pty " + laptop + "\n" + jane + "\n");
    ASSERT_EQ(run(input), QString());
    // Five lines went in: a comment, jane's key, a blank line, the laptop's key with options, and
    // jane's key again. Two entries come out, without the carriage returns and without the spaces
    // before "from=".
    EXPECT_EQ(output.array()
                  ->front()
                  .dictionary()
                  ->value(u"kUserArrayKey")
                  .array()
                  ->front()
                  .dictionary()
                  ->value(u"sshAuthorizedKeys"),
              Value(Array{Value(jane), Value("from=\"10.0.0.0/8\",no-pty " + laptop)}));

    // Any 32 bytes are an ed25519 key: a key cut short is not.
    const QString broken = jane.section(u' ', 0, 1).chopped(8);
    // The first key is good in each text, so the refusal has to count to the second. The cut
    // removes 8 base64 characters, which is 6 bytes, and leaves 26 of the 32; the other two are a
    // key type with no key and plain words.
    for (const QString& keys : {jane + "\n" + broken, jane + "\nssh-ed25519", jane + "\nnot a key at all"}) {
        set("authorizedKeys", keys);
        const QString error = run(input);
        // Keys are counted from 1. What follows the bracket is left out of the comparison, since
        // it is the tool's own wording.
        EXPECT_TRUE(error.startsWith("SSH key 2 is no valid public key (ssh-keygen: ")) << error.toStdString();
        EXPECT_EQ(output, input);
    }
    // A checker that cannot run fails the run: no key passes unchecked.
    testing::ScopedEnvironment missing{{"HALVERD_SSH_KEYGEN", dir.filePath("no-such-tool").toStdString()}};
    set("authorizedKeys", jane);
    // This same key passed in the first run, so only the checker can be the cause.
    const QString error = run(input);
    EXPECT_TRUE(error.startsWith("The SSH keys cannot be checked: " + dir.filePath("no-such-tool")))
        << error.toStdString();
    EXPECT_EQ(output, input);
}

TEST_F(AccountOptionsRun, CommandLineValuesFollowTheRunsRules) {
    const std::pair<const char*, const char*> refused[] = {
        {"loginShell", "bash"}, {"extraGroups", "a:b"}, {"userID", "65535"}};
    for (const auto& [key, text] : refused) {
        Value value(QString::fromUtf8(text));
        // acceptParameterValue() returns the reason for a refusal, so a result that holds
        // something means "refused" and std::nullopt means "accepted".
        EXPECT_TRUE(action.acceptParameterValue(QString::fromUtf8(key), value)) << key;
    }
    // A reference can still be filled in before the run, and an empty text stands for an option
    // not given. Both must pass here, though run() refuses a reference that is still there.
    for (const char* key : {"loginShell", "extraGroups", "userID"}) {
        Value reference("$(LATER)"), empty("");
        EXPECT_EQ(action.acceptParameterValue(QString::fromUtf8(key), reference), std::nullopt) << key;
        EXPECT_EQ(action.acceptParameterValue(QString::fromUtf8(key), empty), std::nullopt) << key;
    }
    Value good("/usr/bin/zsh");
    EXPECT_EQ(action.acceptParameterValue("loginShell", good), std::nullopt);
}

TEST_F(AccountOptionsRun, AddsToTheExportedAccountItNames) {
    set("loginShell", "/bin/bash");
    set("userID", "$(UID)");
    Dictionary account = record("jane");
    // With "shortName" left empty, the second argument decides: true says that this account is the
    // latest one made, and so the options are meant for it.
    ASSERT_TRUE(action.contributeToExport(account, true));
    // A reference is handed on as it stands, for the export to refuse by name.
    EXPECT_EQ(account.value(u"loginShell"), Value("/bin/bash"));
    EXPECT_EQ(account.value(u"userID"), Value("$(UID)"));

    // No name, but another account was made since: the options are not this account's.
    Dictionary later = record("jane");
    // True means that nothing went wrong, not that something was added; the comparison after it
    // shows the account untouched.
    ASSERT_TRUE(action.contributeToExport(later, false));
    EXPECT_EQ(later, record("jane"));
    set("shortName", "sam");
    // A given name outranks the flag: this is the latest account, but it is not sam.
    ASSERT_TRUE(action.contributeToExport(later, true));
    EXPECT_EQ(later, record("jane"));
    set("shortName", "jane");
    set("userID", "0");
    // Here the name matches and the flag is false, yet the options are checked and the user ID 0
    // is refused by the same range rule as in a run.
    Expected<void> refused = action.contributeToExport(later, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.faultText().contains("out of range")) << refused.faultText().toStdString();
}

// The editor's form of the action: bound both ways, and harmless when the action goes first.
TEST(AccountOptionsForm, IsBoundToTheParametersAndOutlivesItsAction) {
    // Set before the form is loaded, since its labels are compared in German below.
    testing::ScopedEnvironment language{{"LANGUAGE", "de"}};
    // The plain action has no form; only the AccountOptionsForm class made next gives one.
    EXPECT_EQ(AccountOptionsAction().loadView(nullptr), nullptr);
    auto action = std::make_unique<AccountOptionsForm>();
    action->setBundle(Bundle::bundleWithPath(kBundle).value());
    // Set before loadView(), so the form has to show values that were there first, not only later
    // changes.
    action->parameters().set(QStringLiteral("loginShell"), QStringLiteral("/bin/bash"));
    action->parameters().set(QStringLiteral("authorizedKeys"), QStringLiteral("ssh-ed25519 AAAA one"));
    // The test owns the form apart from the action, which lets the action be destroyed first
    // further down.
    std::unique_ptr<QWidget> form(formWidget(action->loadView(nullptr)));
    ASSERT_TRUE(form);
    auto* shell = form->findChild<QLineEdit*>(QStringLiteral("loginShell"));
    // The field is called "userId" but the parameter "userID"; a lookup with the wrong one finds
    // nothing.
    auto* uid = form->findChild<QLineEdit*>(QStringLiteral("userId"));
    auto* keys = form->findChild<QPlainTextEdit*>(QStringLiteral("authorizedKeys"));
    auto* lock = form->findChild<QCheckBox*>(QStringLiteral("lockPassword"));
    ASSERT_TRUE(shell && uid && keys && lock);
    EXPECT_EQ(shell->text(), QStringLiteral("/bin/bash"));
    EXPECT_EQ(keys->toPlainText(), QStringLiteral("ssh-ed25519 AAAA one"));
    EXPECT_EQ(uid->accessibleName(), QStringLiteral("Benutzerkennung"));
    EXPECT_EQ(lock->text(), QStringLiteral("Keine Anmeldung mit dem Passwort (nur SSH-Schlüssel)"));
    // Typed as a user would, so the value travels along the form's own signals. It arrives as the
    // text "1500"; the run makes the number of it.
    QTest::keyClicks(uid, QStringLiteral("1500"));
    EXPECT_EQ(action->parameters().value(u"userID"), Value("1500"));
    // Moves to the end first, so that the new line follows the key already there.
    keys->moveCursor(QTextCursor::End);
    QTest::keyClick(keys, Qt::Key_Return);
    QTest::keyClicks(keys, QStringLiteral("ssh-rsa BBBB"));
    EXPECT_EQ(action->parameters().value(u"authorizedKeys"), Value("ssh-ed25519 AAAA one\nssh-rsa BBBB"));
    lock->click();
    EXPECT_EQ(action->parameters().value(u"lockPassword"), Value(true));
    // A change of the parameter shows in the form.
    action->willChangeValueForKey(QStringLiteral("authorizedKeys"));
    action->parameters().set(QStringLiteral("authorizedKeys"), QString());
    action->didChangeValueForKey(QStringLiteral("authorizedKeys"));
    EXPECT_EQ(keys->toPlainText(), QString());
    // From here on the form has no action behind it. The typing below must neither crash nor stop
    // the widget from working: "1500" becomes "15002".
    action.reset();
    QTest::keyClicks(uid, QStringLiteral("2"));  // edits no action that is gone
    QTest::keyClicks(keys, QStringLiteral("x"));
    EXPECT_EQ(uid->text(), QStringLiteral("15002"));
}

}  // namespace
}  // namespace halverd
