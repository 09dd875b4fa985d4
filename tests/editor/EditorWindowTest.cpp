// The editor window, offscreen: a workflow opened, edited, saved, run and closed; and the edit
// command's refusal without a display.
#include "editor/EditorWindow.h"
#include "cli/Commands.h"

#include "actions/AddUser/form/QIMAddUserForm.h"
#include "support/PickerTesting.h"
#include "toolkit/Event.h"
#include "support/QtPrinting.h"
#include "support/ScopedEnvironment.h"
#include "core/BundleAction.h"
#include "core/PluginLoader.h"
#include "toolkit/TokenTextField.h"
#include "toolkit/TextField.h"
#include "core/WorkflowDocument.h"
#include "toolkit/PasswordAssistant.h"
#include "core/PropertyList.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QAbstractButton>
#include <QStatusBar>
#include <QScreen>
#include <QPointer>
#include <QMessageBox>
#include <QGroupBox>
#include <QDialog>
#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QMenuBar>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

using namespace halverd;
using namespace halverd::host;
using namespace halverd::testing;

namespace {

// Eight bullets. The password field shows this text for a stored password, and the saved
// "password" entry holds it while the encrypted form sits beside it under "passwordCrypt".
const QString kPlaceholder(8, QChar(0x2022));

// Each row gives the three variables the check reads and whether a window may open. A platform
// made of one blank counts as none named, while a named one such as "xcb" is accepted without a
// display, since the check does not try to connect.
TEST(EditCommandTest, ADisplayIsNeededUnlessAPlatformIsNamed) {
    const struct {
        const char* platform;
        const char* display;
        const char* wayland;
        bool opens;
    } cases[] = {
        {"", "", "", false},         {" ", "", "", false},        {"", ":0", "", true},
        {"", "", "wayland-0", true}, {"offscreen", "", "", true}, {"xcb", "", "", true},
    };
    for (const auto& c : cases) {
        // The lookup is passed in, so the rows never touch the real environment of the process.
        // The result is a reason for refusing; an empty optional means that the window may open,
        // hence the negation in the comparison below.
        auto reason = displayUnavailableReason([&](const char* name) -> QByteArray {
            if (qstrcmp(name, "QT_QPA_PLATFORM") == 0) return c.platform;
            if (qstrcmp(name, "DISPLAY") == 0) return c.display;
            if (qstrcmp(name, "WAYLAND_DISPLAY") == 0) return c.wayland;
            return {};
        });
        EXPECT_EQ(!reason.has_value(), c.opens) << c.platform << "|" << c.display << "|" << c.wayland;
    }
}

// Runs the built program, as the two refusals come from different stages. With no variable set,
// the check of the environment refuses; with DISPLAY set to a server that does not answer, that
// check passes and the start of the window system fails instead.
TEST(EditCommandTest, WithoutADisplayTheCommandSaysSoAndExitsWithTwo) {
    QTemporaryDir dir;
    const struct {
        QStringList unset;
        QString display;
        const char* says;
    } cases[] = {
        {{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, QString(), "neither DISPLAY nor WAYLAND_DISPLAY"},
        {{"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, QStringLiteral(":98765"), "the window system did not start"},
    };
    for (const auto& c : cases) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child inherits the environment of this process, so the variables must be taken out
        // one by one. A QT_QPA_PLATFORM left from an offscreen run would let the command open its
        // window and never exit.
        for (const QString& name : c.unset) env.remove(name);
        if (!c.display.isEmpty()) env.insert(QStringLiteral("DISPLAY"), c.display);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(HALVERD_BINARY),
                      {QStringLiteral("edit"), dir.filePath(QStringLiteral("w.workflow"))});
        // Waits up to a minute and ends the test if the process still runs, because its exit
        // status and code mean nothing before it has finished.
        ASSERT_TRUE(process.waitForFinished(60000));
        // Qt aborts the process when it finds no usable platform, which would count as a crash
        // here. A normal exit with code 2 shows that the command noticed the failure itself.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 2);
        QByteArray err = process.readAllStandardError();
        EXPECT_TRUE(err.contains("halverd: edit: cannot open a display")) << err.constData();
        EXPECT_TRUE(err.contains(c.says)) << err.constData();
        EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("w.workflow"))));
    }
}

// A result is printed as an indented tree, two blanks for each level, with entries in the order
// they were put in. Data shows as a count, so the 12 characters of "secret-bytes" become <12
// bytes> and an encrypted password cannot be read off the screen. Counts of one take the singular.
TEST(EditorResultTest, DataIsShownByItsLengthOnly) {
    Value result = Array{Value(Dictionary{{"kUserArrayKey", Array{Value(Dictionary{
                                                                {"shortName", "ada"},
                                                                {"passwordCrypt", QByteArray("secret-bytes")},
                                                                {"isAdminUser", true},
                                                            })}}})};
    EXPECT_EQ(describeResult(result), QStringLiteral("1 item\n"
                                                     "  [0]: 1 entry\n"
                                                     "    kUserArrayKey: 1 item\n"
                                                     "      [0]: 3 entries\n"
                                                     "        shortName: \"ada\"\n"
                                                     "        passwordCrypt: <12 bytes>\n"
                                                     "        isAdminUser: yes"));
}

// Gives each test an editor window over a temporary directory, with the form plug-ins of the build
// tree. A test calls openEditor(), acts on the fields through type() or the window's own methods,
// then reads the file back with savedParameters() to see what reached the disk. The picker's event
// script comes from the base class.
class EditorWindowTest : public PickerTest {
protected:
    // Declared first, so it is set before the members below are built and restored after they are
    // gone. Tests look for English texts such as "&Quit" and "Untitled", which the language of the
    // machine must not change.
    ScopedEnvironment environment{
        {"LANGUAGE", "en"}, {"LC_ALL", std::nullopt}, {"LANG", "C.UTF-8"}, {"HALVERD_LANGUAGE_LIST", std::nullopt}};
    QTemporaryDir dir;
    // The window is opened with a reference to this loader. As it is declared before the editor,
    // it is also destroyed after it.
    PluginLoader loader{QStringList{QStringLiteral(HALVERD_BUILD_PLUGIN_DIR)}, PluginLoader::Modules::Form};
    std::unique_ptr<EditorWindow> editor;
    // Counts the unsaved-changes questions. The answer given by openEditor() adds to it, and so
    // does a test that installs its own. It is not reset by openEditor(), so a test that opens
    // several windows sees the sum unless it sets the count back itself.
    int prompts = 0;

    // More than one picture is needed: the test of the title picks a picture other than the one
    // shown, which takes at least two to choose from.
    void SetUp() override {
        PickerTest::SetUp();
        usePictures(4);
    }
    // The window and its forms go first, while what the base class set up for the picker is still
    // in place.
    void TearDown() override {
        editor.reset();
        PickerTest::TearDown();
    }
    QString path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }
    // Opens a path, or an untitled workflow for nullopt; a path without a file starts a new
    // workflow. The unsaved-changes question is answered in code, as a real dialog would wait for
    // a user. The default answer is Cancel, so an unexpected question shows twice: in the count
    // and in a window that stays open. A failed ASSERT here leaves this helper, not the calling
    // test.
    void openEditor(const std::optional<QString>& file, QMessageBox::StandardButton answer = QMessageBox::Cancel) {
        Expected<std::unique_ptr<EditorWindow>> opened = EditorWindow::open(file, loader);
        ASSERT_TRUE(opened) << opened.faultText().toStdString();
        editor = std::move(*opened);
        editor->setUnsavedChangesPrompt([this, answer](EditorWindow*) {
            ++prompts;
            return answer;
        });
        editor->showAndOpen();
        QApplication::setActiveWindow(editor.get());  // shortcuts go to the active window
    }
    // Null when the first action has another kind of form, so it is for workflows that begin with
    // the add-user action.
    QIMAddUserForm* addUser() const { return dynamic_cast<QIMAddUserForm*>(editor->actions().at(0).get()); }
    BundleAction* firstAction() const { return editor->actions().at(0).get(); }
    // Looks the field up afresh at each call and gives null when no form holds it, which is how a
    // test sees that a removed action took its form along.
    TokenTextField* field(const char* name) const {
        return editor->findChild<TokenTextField*>(QString::fromUtf8(name));
    }
    // Goes through focus and key events, as a user would, instead of setting the value. It does
    // not clear the field first, so the tests that type twice into one field and then check its
    // text compare with stringValue(), not with a fixed string.
    void type(const char* name, const QString& text) {
        TokenTextField* f = field(name);
        f->setFocus();
        QTest::keyClicks(f, text);
        QTest::keyClick(f, Qt::Key_Return);
    }
    // Loads the file again from the disk, so it tells what was written and not what the window
    // holds. A file that does not load, or that has a number of actions other than one, gives an
    // empty dictionary; a test with two actions loads the document itself.
    Dictionary savedParameters(const QString& file) const {
        Expected<WorkflowDocument> document = WorkflowDocument::load(file);
        return document && document->actionCount() == 1 ? document->parameters(0) : Dictionary{};
    }
};

// Follows a password from the keyboard to the disk. The typed text becomes a placeholder and an
// encrypted entry, and a reopened form works from those two alone. The file does not exist at
// first, so the window starts a new workflow with a picture drawn for it.
TEST_F(EditorWindowTest, ANewWorkflowIsSavedWithTheSuggestionAndTheEncryptedPasswordOnly) {
    const QString file = path("jane.workflow");
    openEditor(file);
    EXPECT_TRUE(editor->hasUnsavedChanges()) << "the picture drawn for a new workflow is not saved yet";
    EXPECT_TRUE(editor->isWindowModified());
    // The short name is not typed anywhere in this test. It is suggested from the full name, in
    // lower case and without the blank: "Jane Roe" gives "janeroe".
    type("userName", QStringLiteral("Jane Roe"));
    type("passwordTextField", QStringLiteral("pa55word!"));
    EXPECT_TRUE(editor->hasUnsavedChanges());

    // Sent as keys and not as a call of save(), so the menu's shortcut is covered too. It arrives
    // because openEditor() made this the active window.
    QTest::keySequence(editor.get(), QKeySequence::Save);
    Dictionary saved = savedParameters(file);
    EXPECT_EQ(saved.value(u"userName"), Value("Jane Roe"));
    EXPECT_EQ(saved.value(u"shortName"), Value("janeroe"));
    EXPECT_EQ(saved.value(u"password"), Value(kPlaceholder));
    EXPECT_TRUE(saved.value(u"passwordCrypt").isData());
    EXPECT_TRUE(saved.value(u"userImagePath").toString().startsWith(qEnvironmentVariable("HALVERD_USER_PICTURES")));
    EXPECT_EQ(saved.value(u"userLanguage"), Value("en"));
    // Searches the raw bytes and not the parsed entries, so the clear text would be found under
    // whatever key it had been written.
    QByteArray bytes;
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        bytes = f.readAll();
    }
    EXPECT_FALSE(bytes.contains("pa55word")) << "the clear password never reaches the disk";
    EXPECT_FALSE(editor->hasUnsavedChanges());

    // Reopened, the form shows the placeholder and nothing counts as changed.
    editor.reset();
    openEditor(file);
    EXPECT_EQ(field("passwordTextField")->stringValue(), kPlaceholder);
    EXPECT_EQ(field("shortName")->stringValue(), QStringLiteral("janeroe"));
    EXPECT_FALSE(editor->hasUnsavedChanges());
    // The prompt would answer Cancel and keep the window open, so a close that succeeds with a
    // count of 0 shows that nothing was asked.
    EXPECT_TRUE(editor->close());
    EXPECT_EQ(prompts, 0);
}

// Takes a workflow from one action to two and back to one, checking after each step that the
// forms, the list of actions and the saved document agree on the order.
TEST_F(EditorWindowTest, ActionsAreAddedAndRemovedWithTheirForms) {
    const QString file = path("two.workflow");
    openEditor(file);
    type("userName", QStringLiteral("Jane Roe"));
    const QString accounts = QStringLiteral("com.zelmor.halverd.action.CreateAccounts");
    ASSERT_TRUE(editor->addWorkflowAction(accounts));
    // An identifier that no plug-in has is refused and leaves the list as it was; the size checked
    // next is still 2.
    EXPECT_FALSE(editor->addWorkflowAction(QStringLiteral("com.example.none")));
    ASSERT_EQ(editor->actions().size(), 2u);
    // The new action's form shows, bound to its parameters; the first form kept its edit.
    auto* imageRoot = editor->findChild<TextField*>(QStringLiteral("imageRoot"));
    ASSERT_TRUE(imageRoot);
    EXPECT_EQ(imageRoot->accessibleName(), QStringLiteral("Image root"));
    imageRoot->setFocus();
    // No Return follows and the focus stays in the field, so the save below must pick up an edit
    // that is still going on.
    QTest::keyClicks(imageRoot, QStringLiteral("/mnt/image"));
    EXPECT_EQ(field("userName")->stringValue(), QStringLiteral("Jane Roe"));
    EXPECT_TRUE(editor->hasUnsavedChanges());
    ASSERT_TRUE(editor->save());
    Expected<WorkflowDocument> saved = WorkflowDocument::load(file);
    ASSERT_TRUE(saved && saved->actionCount() == 2);
    EXPECT_EQ(saved->bundleIdentifier(1), accounts);
    EXPECT_EQ(saved->parameters(1).value(u"imageRoot"), Value("/mnt/image"));
    EXPECT_EQ(saved->parameters(0).value(u"userName"), Value("Jane Roe"));

    // Removing index 0 moves the other action from 1 to 0. Its form must survive with its text,
    // while the fields of the removed form are gone at once and not when the window closes.
    editor->removeWorkflowAction(0);
    ASSERT_EQ(editor->actions().size(), 1u);
    EXPECT_EQ(field("userName"), nullptr);
    EXPECT_TRUE(editor->findChild<TextField*>(QStringLiteral("imageRoot")));
    ASSERT_TRUE(editor->save());
    saved = WorkflowDocument::load(file);
    ASSERT_TRUE(saved && saved->actionCount() == 1);
    EXPECT_EQ(saved->bundleIdentifier(0), accounts);
    EXPECT_TRUE(editor->close());
}

// Whether /proc/locks shows a process waiting for a flock; `pid` is " PID " (made before a fork,
// so that the child needs no allocation).
bool waitsForALock(const char* pid) {
    // A static array needs neither the heap nor 64 KiB of stack in the forked child. One byte is
    // kept free for the terminating zero, so at most 65535 bytes of the table are looked at.
    static char buffer[1 << 16];
    const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    // Without the table no waiting process is ever seen. The child then polls until its rounds run
    // out and exits with 1, and the test fails instead of hanging.
    if (fd < 0) return false;
    ssize_t length = 0, n;
    // A single read from /proc may return just a part of the table, so it reads on until the end,
    // an error or a full buffer.
    while (length < ssize_t(sizeof buffer) - 1 &&
           (n = ::read(fd, buffer + length, sizeof buffer - 1 - size_t(length))) > 0)
        length += n;
    ::close(fd);
    buffer[length < 0 ? 0 : length] = '\0';
    // Cuts the buffer into lines in place by writing a zero over each newline. Both searches below
    // must match within one line, or the arrow of one process could be paired with the number of
    // another.
    for (char* line = buffer; line && *line;) {
        char* end = std::strchr(line, '\n');
        if (end) *end = '\0';
        // The kernel marks a blocked request with "->" before the kind of lock. The blanks around
        // the number keep it whole: " 42 " is not found in a line about process 1420.
        if (std::strstr(line, "-> FLOCK") && std::strstr(line, pid)) return true;
        line = end ? end + 1 : nullptr;
    }
    return false;
}

// Shows that save() takes the same flock as other writers and waits for it. The child leaves with
// 0 only after it has seen this process blocked, so the result does not rest on timing or on a
// sleep.
TEST_F(EditorWindowTest, ASaveWaitsForTheTurnOfAnotherWriter) {
    const QString file = path("shared.workflow");
    openEditor(file);
    type("userName", QStringLiteral("Jane Roe"));
    ASSERT_TRUE(editor->save());
    type("userName", QStringLiteral(" Jr."));

    // A child process holds the workflow's lock, as a command line writer in its turn would,
    // and lets go only once the editor waits for it.
    const int held = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock belongs to the open file, which fork() shares between parent and child, and it ends
    // when the last descriptor is closed. The parent must therefore close its own copy after the
    // fork. Otherwise the child's exit would not release the lock, and the save, which waits in
    // the parent, would never go on.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    char pid[32];
    // Made before the fork, so it holds the number of the parent. That is the process whose save
    // will wait.
    std::snprintf(pid, sizeof pid, " %d ", int(::getpid()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The rounds are bounded, so a save that never asks for the lock ends in exit code 1 and
        // not in a child that runs for ever. _exit() leaves without running the exit handlers or
        // flushing the output buffers copied from the parent.
        for (long round = 0; round < 2000000; ++round) {
            if (waitsForALock(pid)) ::_exit(0);
            ::sched_yield();
        }
        ::_exit(1);
    }
    ::close(held);  // the child's copy of the open file holds the lock now

    // Blocks until the child has seen it in the lock table and exited, which frees the lock. The
    // save then goes through without a second attempt.
    EXPECT_TRUE(editor->save());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 0 is the child's word that it saw the wait. A save that went ahead without the
    // lock would succeed above and be caught here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save did not wait for the lock";
    const Value saved = savedParameters(file).value(u"userName");
    EXPECT_EQ(saved, Value(field("userName")->stringValue())) << "the save wrote the form as it is now";
    EXPECT_NE(saved, Value("Jane Roe"));
}

// The window must tell its own earlier saves from those of others. It asks when the file on disk
// is no longer the version it knows, and each save of its own renews that version.
TEST_F(EditorWindowTest, ASaveOverAVersionAnotherWriterSavedMeanwhileAsksFirst) {
    const QString file = path("changed.workflow");
    openEditor(file);
    type("userName", QStringLiteral("Jane Roe"));
    int asked = 0;
    QMessageBox::StandardButton answer = QMessageBox::Cancel;
    // The answer is captured by reference, so the same prompt cancels at first and agrees once the
    // variable is changed further down.
    editor->setChangedOnDiskPrompt([&](EditorWindow*) {
        ++asked;
        return answer;
    });
    ASSERT_TRUE(editor->save()) << "a file that did not exist is made without asking";
    EXPECT_EQ(asked, 0);
    type("passwordHint", QStringLiteral("mine"));
    ASSERT_TRUE(editor->save()) << "nobody else wrote the file: no question";
    EXPECT_EQ(asked, 0);

    // Another writer (a command line `set`, say) saves its version of the workflow.
    Expected<WorkflowDocument> theirs = WorkflowDocument::load(file);
    // Loads, changes and saves the workflow outside the window, which gets no notice of it and can
    // find out only when it saves next.
    ASSERT_TRUE(theirs);
    Dictionary parameters = theirs->parameters(0);
    parameters.set(QStringLiteral("passwordHint"), Value("theirs"));
    theirs->setParameters(0, parameters);
    ASSERT_TRUE(theirs->save(file));

    type("passwordHint", QStringLiteral(" again"));
    // A cancelled question leaves both sides as they were: the file keeps "theirs", and the window
    // stays marked as modified, so the edit can still be saved later.
    EXPECT_FALSE(editor->save()) << "cancelled: their version stays";
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(savedParameters(file).value(u"passwordHint"), Value("theirs"));
    EXPECT_TRUE(editor->isWindowModified());

    answer = QMessageBox::Save;
    EXPECT_TRUE(editor->save());
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(savedParameters(file).value(u"passwordHint"), Value(field("passwordHint")->stringValue()));
    // Had the window kept the version from before the overwrite, its own save would look like a
    // stranger's and bring up a third question.
    ASSERT_TRUE(editor->save()) << "the version it wrote itself is its own";
    EXPECT_EQ(asked, 2);
}

// Takes each of the three answers through a close. Cancel keeps the window and writes nothing,
// Discard closes and writes nothing, Save closes and leaves a file behind.
TEST_F(EditorWindowTest, ClosingWithUnsavedChangesAsksFirst) {
    const QString file = path("ask.workflow");
    // Save has to come last. The rounds share one path, and the check that the file exists only
    // after Save would fail if an earlier round had already written it.
    for (QMessageBox::StandardButton answer : {QMessageBox::Cancel, QMessageBox::Discard, QMessageBox::Save}) {
        SCOPED_TRACE(answer);
        prompts = 0;
        openEditor(file, answer);
        type("passwordHint", QStringLiteral("x"));
        bool closed = editor->close();
        EXPECT_EQ(prompts, 1);
        EXPECT_EQ(closed, answer != QMessageBox::Cancel);
        EXPECT_EQ(closed, !editor->isVisible());
        EXPECT_EQ(QFile::exists(file), answer == QMessageBox::Save);
        if (closed) {
            // The window object still exists here, since the fixture owns it. The picker's
            // controller must be gone with the close itself and not wait for the destructor.
            EXPECT_EQ(addUser()->_uppController, nullptr) << "closing the window closes the forms";
        }
        editor.reset();
    }
    EXPECT_EQ(savedParameters(file).value(u"passwordHint"), Value("x"));
}

// A workflow without a path asks for one when saved. The prompt takes its answers in turn: the
// empty string is a cancel, which leaves the window untitled, and the second answer becomes its
// path and the start of its title.
TEST_F(EditorWindowTest, AnUntitledWorkflowAsksWhereToSave) {
    openEditor(std::nullopt);
    QStringList answers = {QString(), path("chosen.workflow")};
    editor->setSavePathPrompt([&](EditorWindow*) { return answers.takeFirst(); });
    EXPECT_FALSE(editor->save()) << "cancelled";
    EXPECT_TRUE(editor->path().isEmpty());
    EXPECT_TRUE(editor->save());
    EXPECT_EQ(editor->path(), path("chosen.workflow"));
    EXPECT_TRUE(QFile::exists(path("chosen.workflow")));
    EXPECT_TRUE(editor->windowTitle().startsWith(QStringLiteral("chosen.workflow")));
}

// Runs the form twice, first with no name or password so that it fails, then filled in. In both
// cases the outcome is shown in the window and no file is written.
TEST_F(EditorWindowTest, RunShowsTheResultOrTheLocalizedErrorAndTheLogLines) {
    openEditor(path("run.workflow"));
    QTest::keySequence(editor.get(), QKeySequence(Qt::CTRL | Qt::Key_R));
    const QString failure = editor->resultPane()->toPlainText();
    EXPECT_FALSE(failure.isEmpty());
    // A text that was not found in the translations would show as its key, and "ErrorMessage" is
    // the part of such a key looked for here.
    EXPECT_FALSE(failure.contains(QStringLiteral("ErrorMessage")))
        << "the localized text, not its key: " << failure.toStdString();
    EXPECT_TRUE(editor->logPane()->toPlainText().contains(failure))
        << "log: " << editor->logPane()->toPlainText().toStdString() << " result: " << failure.toStdString();

    type("userName", QStringLiteral("Ada Lovelace"));
    type("passwordTextField", QStringLiteral("s3cret-pass"));
    EXPECT_TRUE(editor->run());
    const QString result = editor->resultPane()->toPlainText();
    EXPECT_TRUE(result.contains(QStringLiteral("kUserArrayKey")));
    EXPECT_TRUE(result.contains(QStringLiteral("\"adalovelace\"")));
    // Half of the password is enough for the search, so a shortened or cut text would be noticed
    // as well. Both panes are searched, because a run writes to each.
    EXPECT_FALSE(result.contains(QStringLiteral("s3cret"))) << result.toStdString();
    EXPECT_FALSE(editor->logPane()->toPlainText().contains(QStringLiteral("s3cret")));
    EXPECT_FALSE(QFile::exists(path("run.workflow"))) << "a run does not save";
}

// The value has the 22 hexadecimal digits asked for and then one blank. The blank alone must make
// it malformed: it is not trimmed away, and the run stops before it gives a result.
TEST_F(EditorWindowTest, AMalformedAutomaticLoginKeyIsShownAndNothingRuns) {
    openEditor(path("run.workflow"));
    type("userName", QStringLiteral("Ada Lovelace"));
    type("passwordTextField", QStringLiteral("s3cret-pass"));
    ScopedEnvironment key{{"HALVERD_AUTOLOGIN_KEY", "0102030405060708090a0b "}};
    EXPECT_FALSE(editor->run());
    EXPECT_TRUE(editor->resultPane()->toPlainText().contains(QStringLiteral("HALVERD_AUTOLOGIN_KEY")));
    EXPECT_TRUE(editor->logPane()->toPlainText().contains(QStringLiteral("22 hexadecimal digits")));
    EXPECT_FALSE(editor->resultPane()->toPlainText().contains(QStringLiteral("kUserArrayKey")));
}

// Calls open() itself because openEditor() takes a failure for an error of the test. The fault has
// to carry the path, as there is no window yet that could show which file is meant.
TEST_F(EditorWindowTest, ADocumentThatDoesNotReadIsRefusedNamingTheFile) {
    const QString file = path("broken.workflow");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a property list");
    }
    Expected<std::unique_ptr<EditorWindow>> opened = EditorWindow::open(file, loader);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.faultText().contains(file)) << opened.faultText().toStdString();
}

TEST_F(EditorWindowTest, APlaceholderWhoseEncryptionIsLostIsRefusedAsTheCommandLineRefusesIt) {
    // A document edited by hand: the placeholder kept, its encryption dropped. Saved, the eight
    // bullets would be encrypted as the account's password.
    const QString file = path("lost.workflow");
    WorkflowDocument document;
    // Built through the document and not through a form, since that gives a placeholder without
    // the encrypted entry that normally goes with it.
    document.appendAction(QString::fromUtf16(kAddUserBundleIdentifier),
                          Dictionary{{"userName", "Ada Lovelace"}, {"shortName", "ada"}, {"password", kPlaceholder}});
    ASSERT_TRUE(document.save(file));
    // Keeps the bytes from before the window opens, so the comparison at the end would also notice
    // a rewrite with the same meaning but another layout.
    const QByteArray before = [&] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    openEditor(file);
    type("userName", QStringLiteral("Ada King"));
    EXPECT_FALSE(editor->save());
    // The refusal is told in the status bar, with the file first and then the index of the action,
    // counted from 0.
    const QString shown = editor->statusBar()->currentMessage();
    EXPECT_TRUE(shown.startsWith(file + QStringLiteral(": action 0: the password is only its placeholder and its "
                                                       "encrypted form is missing")))
        << shown.toStdString();
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before) << "nothing was written";
    EXPECT_FALSE(savedParameters(file).contains(u"passwordCrypt"));
}

// Modified means different from the document as loaded, not touched since. Going back to the
// stored value by hand clears the mark, and the title, hasUnsavedChanges() and the question on
// closing must agree at each step.
TEST_F(EditorWindowTest, TheTitleAndTheClosePromptFollowTheDocumentAsLoaded) {
    const QString file = path("title.workflow");
    openEditor(file, QMessageBox::Discard);
    // The first window only makes the file. A new workflow starts out modified because of its
    // drawn picture, so an unmodified start needs one that is already stored.
    ASSERT_TRUE(editor->save());
    EXPECT_FALSE(editor->isWindowModified());
    editor.reset();

    openEditor(file, QMessageBox::Cancel);
    EXPECT_FALSE(editor->isWindowModified()) << "a saved workflow opens unchanged";
    // Opening the password assistant and cancelling it changes nothing.
    QTest::mouseClick(addUser()->_passwordButton, Qt::LeftButton);
    QDialog* sheet = addUser()->_passwordAssistant->sheet();
    ASSERT_NE(sheet, nullptr);
    // A cancelled assistant must leave the password entries as they were; merely opening it may
    // not count as an edit.
    sheet->reject();
    EXPECT_FALSE(editor->isWindowModified());
    EXPECT_FALSE(editor->hasUnsavedChanges());
    // A pick does, at once, and so closing asks.
    const QString other = addUser()->_uppController->picturesArray().back().path == *addUser()->mImageWell->imagePath()
                              ? addUser()->_uppController->picturesArray().front().path
                              : addUser()->_uppController->picturesArray().back().path;
    // Sets the picture through the controller, without the pop-up. The last of the library is
    // taken, or the first if the last is already shown, so the value really changes.
    addUser()->_uppController->setImageWellData(other);
    ASSERT_EQ(addUser()->mImageWell->imagePath(), other);
    EXPECT_TRUE(editor->hasUnsavedChanges());
    EXPECT_TRUE(editor->isWindowModified());
    EXPECT_FALSE(editor->close());
    EXPECT_EQ(prompts, 1);
    // Typing the text back as it was leaves nothing to save.
    addUser()->_uppController->setImageWellData(savedParameters(file).value(u"userImagePath").toString());
    EXPECT_FALSE(editor->isWindowModified());
    type("passwordHint", QStringLiteral("h"));
    EXPECT_TRUE(editor->isWindowModified());
    // Takes the one typed letter away again. The hint is empty as in the file, and the window is
    // unmodified without a save or an undo.
    QTest::keyClick(field("passwordHint"), Qt::Key_Backspace);
    EXPECT_FALSE(editor->isWindowModified());
    EXPECT_TRUE(editor->close());
    // Still 1: the close just before asked nothing, although the prompt would have answered Cancel
    // and kept the window open.
    EXPECT_EQ(prompts, 1);

    // A stored workflow without a picture gets one drawn: that is a change to save.
    Dictionary parameters = savedParameters(file);
    // An empty path is stored past the form, which would have drawn a picture itself.
    parameters.set(QStringLiteral("userImagePath"), Value(QString()));
    Expected<WorkflowDocument> document = WorkflowDocument::load(file);
    ASSERT_TRUE(document);
    document->setParameters(0, parameters);
    ASSERT_TRUE(document->save(file));
    editor.reset();
    openEditor(file, QMessageBox::Cancel);
    EXPECT_TRUE(editor->isWindowModified());
    EXPECT_FALSE(editor->close());
    // The count runs on through the whole test: one question after the picture was picked, one now
    // for the picture drawn on opening.
    EXPECT_EQ(prompts, 2);
}

// Checks the placing first as plain arithmetic on given screens, then on a real window, and last
// how the window shares out extra height between the forms and the panes.
TEST_F(EditorWindowTest, TheWindowOpensWithinItsScreen) {
    struct Case {
        QSize wanted, minimum;
        QRect available;
    };
    // The last row has a screen that begins at x = 1920, as a second monitor does. A position
    // reckoned from 0 would fit the first screen and lie outside this one.
    const Case cases[] = {
        {{620, 700}, {400, 300}, {0, 0, 1920, 1080}},
        {{620, 700}, {400, 300}, {0, 0, 512, 384}},     // 1024 by 768 at a scale factor of 2
        {{620, 700}, {600, 500}, {100, 50, 640, 480}},  // a minimum larger than the screen gives way
        {{900, 900}, {400, 300}, {1920, 0, 1280, 1024}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.available.width() << "x" << c.available.height());
        const QRect frame = EditorWindow::initialGeometry(c.wanted, c.minimum, c.available);
        EXPECT_TRUE(c.available.contains(frame));
        EXPECT_LE(frame.height(), c.wanted.height());
        // The exact size is asked for where the screen is higher than the window by more than 40.
        // With 700 wanted, 1080 passes the limit of 740 and must give 620 by 700; 384 and 480 do
        // not, and there the frame only has to fit.
        if (c.available.height() > c.wanted.height() + 40) {
            EXPECT_EQ(frame.size(), c.wanted);
        }
    }

    openEditor(path("fit.workflow"));
    const QRect available = editor->screen()->availableGeometry();
    EXPECT_TRUE(available.contains(editor->frameGeometry())) << "a window of its screen's size at most";
    EXPECT_NE(editor->minimumSize(), editor->maximumSize()) << "resizable";
    EXPECT_FALSE(editor->windowIcon().isNull());
    // The forms at the top at their natural height, the panes with the rest.
    QWidget* forms = editor->findChild<QGroupBox*>();
    ASSERT_NE(forms, nullptr);
    EXPECT_LT(forms->mapTo(editor.get(), QPoint(0, 0)).y(), editor->logPane()->mapTo(editor.get(), QPoint(0, 0)).y());
    // The first growth lets the forms reach their natural height, so the second can be measured
    // alone. At least 90 of its 100 pixels must go to the log pane. Posted events are delivered in
    // between, because a layout may put off its work until then.
    editor->resize(editor->width(), editor->height() + 100);
    QCoreApplication::sendPostedEvents();
    const int panes = editor->logPane()->height();
    editor->resize(editor->width(), editor->height() + 100);
    QCoreApplication::sendPostedEvents();
    EXPECT_GE(editor->logPane()->height(), panes + 90) << "growth goes to the panes";
}

// A reference such as $(NAME) is plain text in the form and in the parameters. This kind of run
// fills in the values for itself, and afterwards neither place may hold anything that came from
// the environment.
TEST_F(EditorWindowTest, RunWithEnvironmentFillsReferencesForThatRunOnly) {
    openEditor(path("env.workflow"));
    type("userName", QStringLiteral("$(HALVERD_TEST_FULL_NAME)"));
    // Typed and not left to the suggestion, which would otherwise be made from the text of the
    // reference.
    type("shortName", QStringLiteral("ada"));
    type("passwordTextField", QStringLiteral("$(HALVERD_TEST_PASSWORD)"));
    // Takes both variables out, whatever the machine has set, so the first run must fail and say
    // which reference is not set.
    ScopedEnvironment unset{{"HALVERD_TEST_FULL_NAME", std::nullopt}, {"HALVERD_TEST_PASSWORD", std::nullopt}};
    EXPECT_FALSE(editor->runWithEnvironment());
    EXPECT_TRUE(editor->resultPane()->toPlainText().contains(QStringLiteral("HALVERD_TEST_")))
        << editor->resultPane()->toPlainText().toStdString();
    EXPECT_TRUE(editor->resultPane()->toPlainText().contains(QStringLiteral("not set")));

    // Set on top of the block above. The two are undone in reverse order at the end of the test,
    // so the values from before both come back.
    ScopedEnvironment given{{"HALVERD_TEST_FULL_NAME", "Ada Lovelace"}, {"HALVERD_TEST_PASSWORD", "from-the-pipeline"}};
    QTest::keySequence(editor.get(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    const QString result = editor->resultPane()->toPlainText();
    EXPECT_TRUE(result.contains(QStringLiteral("\"Ada Lovelace\""))) << result.toStdString();
    EXPECT_FALSE(result.contains(QStringLiteral("from-the-pipeline")));
    // The forms and the parameters keep the references; nothing from the environment stays.
    EXPECT_EQ(field("userName")->stringValue(), QStringLiteral("$(HALVERD_TEST_FULL_NAME)"));
    EXPECT_EQ(firstAction()->parameters().value(u"userName"), Value("$(HALVERD_TEST_FULL_NAME)"));
    EXPECT_EQ(firstAction()->parameters().value(u"password"), Value("$(HALVERD_TEST_PASSWORD)"));
    // A typed password normally turns into a placeholder with an encrypted entry. A reference must
    // stay readable instead, since encrypting it would fix the text of the reference as the
    // password.
    EXPECT_FALSE(firstAction()->parameters().contains(u"passwordCrypt"));
}

// An edit after a run makes its outcome doubtful. The status message is cleared, while the result
// stays readable behind a line that says it is out of date, until the next run replaces it.
TEST_F(EditorWindowTest, AResultOrMessageOutOfDateIsMarkedOrCleared) {
    openEditor(path("stale.workflow"));
    type("userName", QStringLiteral("Ada Lovelace"));
    type("passwordTextField", QStringLiteral("s3cret-pass"));
    ASSERT_TRUE(editor->run());
    EXPECT_FALSE(editor->statusBar()->currentMessage().isEmpty());
    const QString result = editor->resultPane()->toPlainText();
    type("passwordHint", QStringLiteral("later"));
    EXPECT_TRUE(editor->statusBar()->currentMessage().isEmpty());
    EXPECT_TRUE(editor->resultPane()->toPlainText().startsWith(QStringLiteral("Out of date")));
    EXPECT_TRUE(editor->resultPane()->toPlainText().endsWith(result)) << "marked, not lost";
    type("passwordHint", QStringLiteral("r"));
    // The second edit finds the result already marked and must not put another mark in front of
    // it.
    EXPECT_EQ(editor->resultPane()->toPlainText().count(QStringLiteral("Out of date")), 1);
    ASSERT_TRUE(editor->run());
    EXPECT_FALSE(editor->resultPane()->toPlainText().contains(QStringLiteral("Out of date")));

    editor->setSavePathPrompt([this](EditorWindow*) { return path("stale.workflow"); });
    ASSERT_TRUE(editor->save());
    EXPECT_TRUE(editor->statusBar()->currentMessage().startsWith(QStringLiteral("Saved")));
    // The message about the save follows the same rule: it goes with the next edit, as the file no
    // longer matches the form.
    type("passwordHint", QStringLiteral("x"));
    EXPECT_TRUE(editor->statusBar()->currentMessage().isEmpty());
}

// Opening never replaces the workflow in the present window. It gives a window of its own, or the
// window that already shows the file, or null when the user cancels or the file cannot be opened.
TEST_F(EditorWindowTest, NewAndOpenMakeWindowsOfTheirOwn) {
    openEditor(path("first.workflow"));
    editor->setSavePathPrompt([this](EditorWindow*) { return path("first.workflow"); });
    ASSERT_TRUE(editor->save());
    QString asked;
    editor->setOpenPathPrompt([&](EditorWindow*) { return asked; });
    EXPECT_EQ(editor->openWorkflow(), nullptr) << "cancelled";
    asked = path("first.workflow");
    EXPECT_EQ(editor->openWorkflow(), editor.get()) << "one window for a workflow";
    // A path without a file is refused here, although EditorWindow::open() starts a new workflow
    // for one.
    asked = path("missing.workflow");
    EXPECT_EQ(editor->openWorkflow(), nullptr);

    const QString second = path("second.workflow");
    {
        Expected<WorkflowDocument> document = WorkflowDocument::load(path("first.workflow"));
        ASSERT_TRUE(document && document->save(second));
    }
    asked = second;
    // Neither this test nor the fixture owns the new window. The QPointer turns null when the
    // window is destroyed, so it can be asked about afterwards.
    QPointer<EditorWindow> opened = editor->openWorkflow();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->path(), second);
    EXPECT_TRUE(opened->isVisible());
    EXPECT_TRUE(opened->close());
    // An object given to deleteLater() is destroyed when its deferred-delete event is handled. No
    // event loop runs here, so that event has to be delivered by name.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(opened) << "a window of its own goes when it closes";

    QPointer<EditorWindow> fresh = editor->newWorkflow();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->path().isEmpty());
    EXPECT_TRUE(fresh->windowTitle().startsWith(QStringLiteral("Untitled")));
    // A new workflow counts as changed from the start. Without this answer the close would bring
    // up the real question and wait for a user.
    fresh->setUnsavedChangesPrompt([](EditorWindow*) { return QMessageBox::Discard; });
    EXPECT_TRUE(fresh->close());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Someone who steers the program by voice says what is written on a button, so the name given to
// assistive technology has to contain that text. The & of the mnemonic is taken out first, and
// case does not matter. Buttons without a text or without a name of their own are passed over.
TEST_F(EditorWindowTest, AccessibleNamesHoldTheVisibleText) {
    openEditor(path("names.workflow"));
    for (QAbstractButton* button : editor->findChildren<QAbstractButton*>()) {
        const QString visible = button->text().remove(u'&');
        if (visible.isEmpty() || button->accessibleName().isEmpty()) continue;
        EXPECT_TRUE(button->accessibleName().contains(visible, Qt::CaseInsensitive))
            << button->objectName().toStdString() << ": " << button->accessibleName().toStdString();
    }
}

// Every text the window shows or gives assistive technology, by where it is: labels, buttons,
// group titles, tabs, placeholders, tool tips, accessible names, the menus' entries.
std::map<QString, QString> shownTexts(QWidget* window) {
    std::map<QString, QString> texts;
    auto add = [&](QObject* object, const char* what, const QString& text) {
        if (text.trimmed().isEmpty()) return;
        // The place is made of the class, the object name and the kind of text, none of which is
        // translated, so the same spot has the same key in each language.
        QString place = QString::fromLatin1(object->metaObject()->className()) + u'/' + object->objectName() + u'/' +
                        QString::fromLatin1(what);
        // Widgets without a name share a place and are numbered: QLabel//text, then QLabel//text#2
        // and #3. Cutting at the # first keeps the suffixes from piling up. The numbers match
        // between two windows only if both list their widgets in the same order.
        for (int i = 2; texts.count(place); ++i) place = place.section(u'#', 0, 0) + u'#' + QString::number(i);
        texts[place] = text;
    };
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    // findChildren() leaves out the object it is called on, and the window has texts of its own.
    widgets.prepend(window);
    for (QWidget* w : widgets) {
        add(w, "toolTip", w->toolTip());
        add(w, "accessibleName", w->accessibleName());
        if (auto* label = qobject_cast<QLabel*>(w)) add(w, "text", label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(w)) add(w, "text", button->text());
        if (auto* box = qobject_cast<QGroupBox*>(w)) add(w, "title", box->title());
        if (auto* line = qobject_cast<QLineEdit*>(w)) add(w, "placeholder", line->placeholderText());
        if (auto* tabs = qobject_cast<QTabWidget*>(w))
            for (int i = 0; i < tabs->count(); ++i) add(w, "tab", tabs->tabText(i));
        for (QAction* action : w->actions()) {
            add(action, "text", action->text());
            // An action without a tool tip returns its own text with the mnemonic mark removed.
            // Noting that would list the same text twice.
            if (action->toolTip() != action->text().remove(u'&')) add(action, "toolTip", action->toolTip());
        }
    }
    return texts;
}

// Under LANGUAGE=de the whole window speaks German: no text of it is the same as in English but
// the names and values that are no words of the program's (the workflow's own data).
TEST_F(EditorWindowTest, TheWholeWindowSpeaksTheUsersLanguage) {
    const QString file = path("both.workflow");
    openEditor(file);
    // Adds the two other actions, so that their forms are searched as well as the one a new
    // workflow begins with.
    ASSERT_TRUE(editor->addWorkflowAction(QStringLiteral("com.zelmor.halverd.action.CreateAccounts")));
    ASSERT_TRUE(editor->addWorkflowAction(QStringLiteral("com.zelmor.halverd.action.AccountOptions")));
    ASSERT_TRUE(editor->findChild<TextField*>(QStringLiteral("loginShell")));
    ASSERT_TRUE(editor->save());
    // Closed and opened again, so the English texts are read from the same stored workflow and in
    // the same state as the translated ones below.
    editor.reset();
    openEditor(file);
    const std::map<QString, QString> english = shownTexts(editor.get());
    editor.reset();
    for (const char* language : {"de", "fr"}) {
        // Set before the window opens and restored after it is closed at the end of the round; the
        // variable shadows the English setting of the fixture.
        ScopedEnvironment environment{{"LANGUAGE", language}};
        openEditor(file);
        const std::map<QString, QString> translated = shownTexts(editor.get());
        EXPECT_EQ(translated.size(), english.size()) << language;
        int compared = 0;
        for (const auto& [place, text] : translated) {
            auto it = english.find(place);
            if (it == english.end()) continue;
            ++compared;
            // The window title carries the file's name; a word both languages share
            // ("Action", "Suggestion") is not English left over.
            if (text.contains(u"both.workflow") || text == u"Action" || text == u"Suggestion") continue;
            EXPECT_NE(text, it->second) << language << ": " << place.toStdString() << " stays \"" << text.toStdString()
                                        << '"';
        }
        // Places found in one language only are skipped above. This lower limit keeps the test
        // from passing when hardly anything was compared.
        EXPECT_GT(compared, 30) << language;
        editor.reset();
    }
}

TEST_F(EditorWindowTest, TheFormsSpeakTheUsersLanguage) {
    ScopedEnvironment german{{"LANGUAGE", "de"}, {"LC_ALL", std::nullopt}, {"LANG", "C.UTF-8"}};
    openEditor(path("de.workflow"));
    QGroupBox* box = editor->findChild<QGroupBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->title(), QStringLiteral("Benutzer hinzufügen"));
    QLabel* label = editor->findChild<QLabel*>(QStringLiteral("userNameLabel"));
    ASSERT_NE(label, nullptr);
    // The & marks the letter for the keyboard and belongs to the translation, as each language
    // chooses its own letter.
    EXPECT_EQ(label->text(), QStringLiteral("&Vollständiger Name:"));
    EXPECT_EQ(field("userName")->accessibleName(), QStringLiteral("Vollständiger Name"));
    // Qt's own dialogs too: the buttons of the unsaved-changes question.
    QMessageBox question(QMessageBox::Question, QString(), QString(),
                         QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
    // These words come from Qt's own translations and not from the program's, so they show that
    // both are loaded. The mark is removed because it depends on the style whether Qt adds one.
    EXPECT_EQ(question.button(QMessageBox::Save)->text().remove(u'&'), QStringLiteral("Speichern"));
    EXPECT_EQ(question.button(QMessageBox::Cancel)->text().remove(u'&'), QStringLiteral("Abbrechen"));
}

// Opens the picture pop-up from the keyboard in the editor's form and runs the script in its loop.
void pickInEditor(EditorWindow& window, QIMAddUserForm& form, std::shared_ptr<ScriptedEventSource> source,
                  std::vector<ScriptedEventSource::Step> steps) {
    // The steps must be queued before the call at the end. The pop-up runs its own event loop
    // inside pickUserPicture(), which returns once that loop is over, so nothing could be added
    // from here in the meantime.
    source->append(std::move(steps));
    Event opening;
    opening.type = EventType::KeyDown;
    opening.window = Window::windowForWidget(&window);
    opening.characters = opening.charactersIgnoringModifiers = QString(QChar(KeyCharacter::Space));
    // Makes the key press the current event for the length of the call, as if Space had been
    // pressed on the well.
    CurrentEventScope scope(opening);
    form.pickUserPicture(nullptr);
}

// Whether a pop-up window of the picker shows now.
bool aPopUpShows() {
    // Counts whatever visible top-level window is not an editor, so a dialog left open would be
    // taken for a pop-up too.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && !qobject_cast<EditorWindow*>(widget)) return true;
    return false;
}

TEST_F(EditorWindowTest, EndingTheFormWhileThePopUpIsOpenEndsItsLoopFirstAndClosesInThatPass) {
    const QString file = path("popup.workflow");
    // Four ways to end the form, each called from inside the loop of the pop-up. In each the loop
    // has to be cancelled before the question about unsaved changes comes, and the answer then
    // decides whether the window closes, still in the same pass.
    enum class Way { Close, Quit, CloseAll, SessionEnd };
    struct Case {
        const char* name;
        bool edited;
        QMessageBox::StandardButton answer;
        Way way;
    } cases[] = {{"saved", false, QMessageBox::Cancel, Way::Close},
                 {"unsaved, cancelled", true, QMessageBox::Cancel, Way::Close},
                 {"unsaved, saved", true, QMessageBox::Save, Way::Close},
                 {"saved, quit", false, QMessageBox::Cancel, Way::Quit},
                 {"unsaved, quit, discarded", true, QMessageBox::Discard, Way::Quit},
                 {"saved, all windows closed", false, QMessageBox::Cancel, Way::CloseAll},
                 {"unsaved, all windows closed, cancelled", true, QMessageBox::Cancel, Way::CloseAll},
                 {"saved, session ends", false, QMessageBox::Cancel, Way::SessionEnd},
                 {"unsaved, session ends, cancelled", true, QMessageBox::Cancel, Way::SessionEnd}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts = 0;
        openEditor(file, c.answer);
        // Only the first round has to make the file. The later ones open it again, so a case
        // without an edit starts with nothing to save.
        if (!QFile::exists(file)) {
            ASSERT_TRUE(editor->save());
        }
        if (c.edited) type("passwordHint", QStringLiteral("hint"));
        // Starts as true, so a question that never came would fail the check below just as one
        // asked too early would.
        bool popUpAtQuestion = true;
        editor->setUnsavedChangesPrompt([&](EditorWindow*) {
            ++prompts;
            // The pop-up counts as open while it can be seen, and also while its loop waits
            // without having been cancelled.
            popUpAtQuestion =
                aPopUpShows() || (EventQueue::shared().isWaiting() && !EventQueue::shared().loopsCancelled());
            return c.answer;
        });
        QAction* quit = nullptr;
        // The window offers no accessor for this action, so it is found by its English text with
        // the mnemonic mark.
        for (QAction* a : editor->findChildren<QAction*>())
            if (a->text() == QStringLiteral("&Quit")) quit = a;
        ASSERT_NE(quit, nullptr);
        bool loopWaited = false, popUpShown = false, sessionEnds = false;
        // The window stays in one case only, when there is an edit and the answer is Cancel. Each
        // expectation about closing is derived from this value.
        const bool closes = !c.edited || c.answer != QMessageBox::Cancel;
        // The arrow key comes first to show that the loop really takes events. The second step
        // records the state of the pop-up, ends the form in the chosen way and checks the outcome
        // before it returns to the loop.
        pickInEditor(*editor, *addUser(), source_, {typed(KeyCharacter::RightArrow), call([&] {
                                                        loopWaited = EventQueue::shared().isWaiting();
                                                        popUpShown = aPopUpShows();
                                                        switch (c.way) {
                                                            case Way::Close:
                                                                editor->close();
                                                                break;
                                                            case Way::Quit:
                                                                quit->trigger();
                                                                break;
                                                            case Way::CloseAll:
                                                                QApplication::closeAllWindows();
                                                                break;
                                                            case Way::SessionEnd:
                                                                sessionEnds = EditorWindow::endSession(true);
                                                                break;
                                                        }
                                                        // Answered in the same pass, the loop still on the stack.
                                                        EXPECT_EQ(prompts, c.edited ? 1 : 0);
                                                        EXPECT_EQ(editor->isVisible(), !closes);
                                                        EXPECT_FALSE(aPopUpShows()) << "the pop-up has gone";
                                                    })});
        EXPECT_TRUE(loopWaited);
        EXPECT_TRUE(popUpShown);
        if (c.edited) {
            EXPECT_FALSE(popUpAtQuestion) << "the question comes with the pop-up gone";
        }
        EXPECT_EQ(scriptLeft(), 0u) << "the loop ended with the close";
        EXPECT_FALSE(UserPicturePickerCell::isFlashResultCell()) << "as a cancel";
        // Lets work that was put off run, then repeats the checks: a close left in the queue would
        // show now as a second question or a changed window.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(prompts, c.edited ? 1 : 0) << "asked once";
        EXPECT_EQ(editor->isVisible(), !closes);
        if (c.way == Way::SessionEnd) {
            // endSession() reports whether the session may go on ending, and that must match the
            // window: false when the user cancelled and it is still open.
            EXPECT_EQ(sessionEnds, closes);
        }
        // Quitting, closing all windows and ending the session have to leave no window visible,
        // whoever owns it. The plain close is checked through the editor alone.
        if (c.way != Way::Close && closes) {
            // Nothing is left open: the application may quit.
            for (QWidget* widget : QApplication::topLevelWidgets()) EXPECT_FALSE(widget->isVisible()) << widget;
        }
        if (c.edited && c.answer == QMessageBox::Save) {
            EXPECT_EQ(savedParameters(file).value(u"passwordHint"), Value("hint"));
        }
        editor.reset();
        settle();
    }
}

// The menu has no entry for these languages. Opening must not swap the stored value for one it
// does have, as that would mark the workflow modified and lose the value with the next save.
TEST_F(EditorWindowTest, AStoredLanguageTheMenuDoesNotListOpensUnchangedAndIsSavedAsItIs) {
    for (const char* language : {"de_AT", "en_US", "pt", "sr"}) {
        SCOPED_TRACE(language);
        const QString file = path("language.workflow");
        openEditor(file);
        ASSERT_TRUE(editor->save());
        editor.reset();
        Dictionary parameters = savedParameters(file);
        // Written into the file directly, since the form could not choose such a value.
        parameters.set(QStringLiteral("userLanguage"), Value(QString::fromUtf8(language)));
        Expected<WorkflowDocument> document = WorkflowDocument::load(file);
        ASSERT_TRUE(document);
        document->setParameters(0, parameters);
        ASSERT_TRUE(document->save(file));
        openEditor(file);
        EXPECT_FALSE(editor->isWindowModified());
        EXPECT_FALSE(editor->hasUnsavedChanges());
        // Changes another entry, so there is something to save and the language has to pass
        // through the form untouched.
        type("passwordHint", QStringLiteral("x"));
        QTest::keySequence(editor.get(), QKeySequence::Save);
        EXPECT_EQ(savedParameters(file).value(u"userLanguage"), Value(QString::fromUtf8(language)));
        editor.reset();
        // Each language begins with a new workflow, so a value left by the round before cannot
        // help the next one.
        QFile::remove(file);
    }
}

TEST_F(EditorWindowTest, SaveAsHasItsShortcutInTheMenu) {
    openEditor(path("first.workflow"));
    ASSERT_NE(editor->saveAsAction(), nullptr);
    EXPECT_FALSE(editor->saveAsAction()->shortcut().isEmpty()) << "the menu shows the key";
    int asked = 0;
    editor->setSavePathPrompt([&](EditorWindow*) {
        ++asked;
        return path("other.workflow");
    });
    // Presses the keys the action itself reports, so the test holds whichever shortcut the
    // platform uses.
    QTest::keySequence(editor.get(), editor->saveAsAction()->shortcut());
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(QFile::exists(path("other.workflow")));
}

// Follows a stored password through three edits: one undone, one that empties the field and is
// refused, and one that empties it and is confirmed. The encrypted entry on disk has to stay the
// same until the last.
TEST_F(EditorWindowTest, SavingAnEmptyPasswordOverAStoredOneAsksAndUndoBringsItBack) {
    const QString file = path("password.workflow");
    openEditor(file);
    type("userName", QStringLiteral("Ada Lovelace"));
    type("passwordTextField", QStringLiteral("s3cret-pass"));
    ASSERT_TRUE(editor->save());
    const Value crypt = savedParameters(file).value(u"passwordCrypt");
    ASSERT_TRUE(crypt.isData());
    // After the reopening the form has just the placeholder and the encrypted entry to go by, not
    // the password typed above.
    editor.reset();

    openEditor(file);
    int asked = 0;
    QMessageBox::StandardButton answer = QMessageBox::Cancel;
    editor->setEmptyPasswordPrompt([&](EditorWindow*) {
        ++asked;
        return answer;
    });
    TokenTextField* password = field("passwordTextField");
    ASSERT_EQ(password->stringValue(), kPlaceholder);
    password->setFocus();
    // One letter over the placeholder, then undone: the stored password is back, encryption and all.
    QTest::keyClick(password, Qt::Key_A);
    // Undo has to bring back more than the eight bullets: with them alone, the save below would
    // lose the encrypted entry or be refused.
    QTest::keySequence(password, QKeySequence::Undo);
    EXPECT_EQ(password->stringValue(), kPlaceholder);
    EXPECT_FALSE(editor->hasUnsavedChanges());
    type("passwordHint", QStringLiteral("h"));
    ASSERT_TRUE(editor->save());
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(savedParameters(file).value(u"passwordCrypt"), crypt);

    // One letter, then Backspace: an empty password, saved only when the user says so.
    QTest::keyClick(password, Qt::Key_A);
    // The letter replaced the whole placeholder, so one Backspace leaves the field empty. Had it
    // been added to the bullets, this would give back the placeholder.
    QTest::keyClick(password, Qt::Key_Backspace);
    EXPECT_TRUE(password->stringValue().isEmpty());
    EXPECT_FALSE(editor->save());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(savedParameters(file).value(u"passwordCrypt"), crypt) << "nothing written";
    answer = QMessageBox::Save;
    EXPECT_TRUE(editor->save());
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(savedParameters(file).value(u"password"), Value(QString()));
    // Now that the stored password is empty, saving again asks nothing.
    type("passwordHint", QStringLiteral("i"));
    // The question protects a stored password from being lost. With none left in the file, an
    // empty field is nothing new.
    EXPECT_TRUE(editor->save());
    EXPECT_EQ(asked, 2);
}

TEST_F(EditorWindowTest, AWorkflowThatDoesNotOpenIsShownInADialog) {
    // The dialog is handed back without being run, so its texts can be read without a user to
    // close it.
    const std::unique_ptr<QMessageBox> box =
        EditorWindow::openFaultDialog(QStringLiteral("/tmp/x.workflow: not a workflow"));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("The workflow was not opened"));
    EXPECT_EQ(box->text(), QStringLiteral("/tmp/x.workflow: not a workflow"));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
}

// Walks through the window with Tab, starting at the picture well, until the focus comes round to
// the well again. Each stop must be a widget that can show that it has the focus.
TEST_F(EditorWindowTest, EveryTabStopShowsItsFocusAndTheWellComesFirst) {
    openEditor(path("tabs.workflow"));
    QWidget* well = addUser()->mImageWell;
    well->setFocus();
    QStringList visited;
    // The limit ends the walk if Tab never leads back to the well.
    for (int i = 0; i < 40; ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        if (i > 0 && focused == well) break;
        visited << focused->objectName();
        EXPECT_FALSE(qobject_cast<QScrollArea*>(focused))
            << "a scroll area shows no focus: " << focused->metaObject()->className();
        if (auto* pane = qobject_cast<QPlainTextEdit*>(focused)) {
            // The panes show the results and the log. Text that can be selected by keyboard has a
            // caret, which is what makes the focus visible in them.
            EXPECT_TRUE(pane->textInteractionFlags() & Qt::TextSelectableByKeyboard) << "its caret shows the focus";
        }
        EXPECT_FALSE(focused->accessibleName().isEmpty() && qobject_cast<QPlainTextEdit*>(focused))
            << focused->metaObject()->className();
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    ASSERT_GE(visited.size(), 2);
    EXPECT_EQ(visited.at(1), QStringLiteral("userName")) << "the well, first on screen, comes before the full name";
}

// Collects the mnemonics that compete while no menu is open, for each language, since a
// translation picks its own letters and may make two collide.
TEST_F(EditorWindowTest, NoTwoMnemonicsOfTheWindowAreTheSameKey) {
    for (const char* language : {"en", "de", "fr"}) {
        SCOPED_TRACE(language);
        ScopedEnvironment environment{{"LANGUAGE", language}};
        openEditor(path("keys.workflow"));
        std::map<QString, QString> keys;  // the key, and the text that has it
        auto note = [&](const QString& text) {
            // Turns a marked text into its key, "&Save" into Alt+S. Texts without a mark give an
            // empty sequence and are left out.
            const QKeySequence mnemonic = QKeySequence::mnemonic(text);
            if (mnemonic.isEmpty()) return;
            const QString key = mnemonic.toString();
            EXPECT_FALSE(keys.count(key))
                << key.toStdString() << ": \"" << keys[key].toStdString() << "\" and \"" << text.toStdString() << '"';
            keys[key] = text;
        };
        // Only the titles in the menu bar are taken. The entries inside a menu use their letters
        // while that menu is open, so they may repeat these.
        for (QAction* menu : editor->menuBar()->actions()) note(menu->text());
        // A label acts on its mnemonic by moving the focus to its buddy; without one the mark does
        // nothing.
        for (QLabel* label : editor->findChildren<QLabel*>())
            if (label->buddy()) note(label->text());
        for (QAbstractButton* button : editor->findChildren<QAbstractButton*>())
            if (button->isVisible()) note(button->text());
        // Fewer than eight keys would mean that the search went past the controls, and an empty
        // map could not show a collision.
        EXPECT_GE(keys.size(), 8u);
        editor.reset();
    }
}

TEST_F(EditorWindowTest, SaveAsProposesTheFileANewWindowStepsAsideLongMessagesAreWhole) {
    openEditor(std::nullopt);
    // An untitled workflow is offered under a default name in some directory, so only the end of
    // the path is compared. Once saved, the window proposes its own file.
    EXPECT_TRUE(editor->proposedSavePath().endsWith(QStringLiteral("/Untitled.workflow")));
    editor->setSavePathPrompt([this](EditorWindow*) { return path("named.workflow"); });
    ASSERT_TRUE(editor->save());
    EXPECT_EQ(editor->proposedSavePath(), path("named.workflow"));

    QPointer<EditorWindow> fresh = editor->newWorkflow();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->geometry().topLeft(), editor->geometry().topLeft()) << "not exactly over the first";
    fresh->setUnsavedChangesPrompt([](EditorWindow*) { return QMessageBox::Discard; });
    EXPECT_TRUE(fresh->close());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    const QString longMessage = QString(300, u'x');
    editor->statusBar()->showMessage(longMessage);
    // A message of 300 characters may be wider than the status bar; the tool tip has to carry it
    // uncut.
    EXPECT_EQ(editor->statusBar()->toolTip(), longMessage);
}

}  // namespace
