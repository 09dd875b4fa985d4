// The add-user action's form and view lifecycle, offscreen: opening, bringing the parameters up to
// date, the short-name suggestion, the password field and its assistant, the keyboard, closing.
#include "support/AddUserFixture.h"
#include "support/PickerTesting.h"

#include "actions/AddUser/form/QIMFormatter.h"
#include "toolkit/FormHandle.h"
#include "toolkit/TokenTextField.h"
#include "toolkit/PasswordAssistant.h"
#include "core/QIMCrypto.h"
#include "core/UserNameSuggestion.h"
#include "toolkit/PopUpButton.h"

#include <QAccessible>
#include <QApplication>
#include <QFileInfo>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QInputMethodEvent>
#include <QTest>

using namespace halverd;
using namespace halverd::testing;

namespace {

// The same eight bullets whatever the password's length. The tests compare with this text, but the
// action also looks at whether it is the same string object.
const QString kPlaceholder(8, QChar(0x2022));
// The locale expected on fields that accept Roman input alone, as a QString to compare with the
// cells' lists.
const QString kRoman = QString::fromUtf16(kAllRomanInputSourcesLocale);

// Holds one action and shows it in a form. form_, formWindow_ and well_ are inherited, so open()
// has to fill them in for the picker helpers. A test may make the action first, to watch it with a
// ChangeLog, and may open the same action again after close() to see what its parameters bring
// back.
class QIMAddUserViewTest : public PickerTest {
protected:
    // Makes French the first preferred language whatever the machine is set to. LC_ALL is cleared
    // because it would take precedence over LANG. As a member it is in force before SetUp and any
    // action made there or later.
    ScopedEnvironment environment{
        {"LANGUAGE", "fr"}, {"LC_ALL", std::nullopt}, {"LANG", "C.UTF-8"}, {"HALVERD_LANGUAGE_LIST", std::nullopt}};
    ScopedRecordingDiagnostics recorder;
    std::unique_ptr<QIMAddUserForm> action;

    void SetUp() override {
        PickerTest::SetUp();
        // Six pictures, the number the accessibility test expects in the grid.
        usePictures(6);
    }
    void TearDown() override {
        // closed() drops the controller, so its presence tells whether the form is still open; a
        // test that closed it by itself is not closed twice.
        if (action && action->_uppController) action->closed();
        // The action goes before the form, and both before the base class tidies up what they were
        // using.
        action.reset();
        form_.reset();
        PickerTest::TearDown();
    }

    // The action's form in a frameless window of its own, then opened().
    void open(Dictionary parameters = {}) {
        // The parameters count just when there is no action yet. If a test has set one, it is kept
        // as it is and the argument is ignored.
        if (!action) action = makeAddUser(std::move(parameters));
        form_ = std::make_unique<QWidget>();
        form_->setWindowFlag(Qt::FramelessWindowHint);
        QWidget* view = formWidget(action->loadView(formHandle(form_.get())));
        // Ends open() but not the test that called it, since a fatal assertion returns from its
        // own function.
        ASSERT_NE(view, nullptr);
        formWindow_ = Window::windowForWidget(form_.get());
        // A fixed frame, so the picker opens from a known place.
        formWindow_->setFrame(Rect{50, 300, 560, 340}, false);
        view->setGeometry(0, 0, 560, 340);
        form_->show();
        // Each opening loads new widgets, so the inherited pointer has to be set again here.
        well_ = action->mImageWell;
        // Called last, when the view is loaded, placed and shown and the well is known.
        action->opened();
    }
    // The form goes away, as the host closes it.
    void close() {
        // The action is told while its widgets still exist; the form is destroyed after that. The
        // action itself stays, with its parameters.
        action->closed();
        form_.reset();
    }
    // An absent key reads as an empty value. Where absent and empty must be told apart, the tests
    // ask contains() instead.
    Value param(const char16_t* key) const { return action->parameters().value(key); }
    // Pads the number to two digits: picture(3) is "p03.png" in the pictures directory.
    QString picture(int i) const {
        return QDir(qEnvironmentVariable("HALVERD_USER_PICTURES"))
            .filePath(QStringLiteral("p%1.png").arg(i, 2, 10, QLatin1Char('0')));
    }
    // Reads the language code behind the selected item, not its translated title. With nothing
    // selected the result is an empty string.
    QString selectedLanguage() const {
        std::optional<MenuItem> item = action->_languageButton->selectedItem();
        return item ? item->representedObject.toString() : QString();
    }
    // Finds a control by its object name and type; a wrong name or type gives null.
    template <typename T>
    T* control(const char* name) const {
        return form_->findChild<T*>(QString::fromUtf8(name));
    }
};

TEST_F(QIMAddUserViewTest, ANewActionOpensWithARandomPictureStoredAtOnceAndTheFirstPreferredLanguage) {
    action = makeAddUser();
    // Attached before the form opens, because the picture is stored during opening and its
    // notifications would otherwise be missed.
    ChangeLog changes(*action);
    open();
    ASSERT_TRUE(action->_uppController);
    ASSERT_TRUE(well_->imagePath());
    EXPECT_TRUE(param(u"userImagePath").toString().startsWith(qEnvironmentVariable("HALVERD_USER_PICTURES")));
    EXPECT_EQ(param(u"userImagePath"), Value(*well_->imagePath()));
    // One pair of notifications in all: opening stores the picture and touches no other parameter.
    EXPECT_EQ(changes.events, (QStringList{"will:userImagePath", "did:userImagePath"}));
    EXPECT_EQ(selectedLanguage(), QStringLiteral("fr"));
    EXPECT_FALSE(action->parameters().contains(u"userLanguage")) << "stored only by updateParameters";

    // Formatters and input sources: the short name and the password take Roman input only.
    ASSERT_TRUE(action->userName->formatter());
    ASSERT_TRUE(action->shortName->formatter());
    EXPECT_EQ(action->shortName->cell()->allowedInputSourceLocales(), std::optional<QStringList>(QStringList{kRoman}));
    EXPECT_EQ(action->passwordTextField->cell()->allowedInputSourceLocales(),
              std::optional<QStringList>(QStringList{kRoman}));
    // An empty optional means no restriction, in contrast to a list that names the Roman sources.
    EXPECT_EQ(action->userName->cell()->allowedInputSourceLocales(), std::nullopt);
    EXPECT_TRUE(action->shortName->inputMethodHints().testFlag(Qt::ImhLatinOnly));
    EXPECT_FALSE(action->userName->inputMethodHints().testFlag(Qt::ImhLatinOnly));
    // Typing is limited as the formatters say: the short name refuses what a login name may not
    // hold, the full name takes anything up to 256 UTF-16 units.
    action->shortName->setFocus();
    // The space and the exclamation mark are refused one key at a time while the rest goes in, so
    // "ab c!d_e-1" becomes "abcd_e-1". The parameter follows the typing without an update.
    QTest::keyClicks(action->shortName, QStringLiteral("ab c!d_e-1"));
    EXPECT_EQ(action->shortName->stringValue(), QStringLiteral("abcd_e-1"));
    EXPECT_EQ(param(u"shortName"), Value("abcd_e-1"));
    action->userName->setFocus();
    // Of the 300 letters the first 256 are taken and the others refused.
    QTest::keyClicks(action->userName, QString(300, u'n'));
    EXPECT_EQ(action->userName->stringValue().size(), 256);

    // The assistant works over the form's window; the key comes from the assistant's bundle.
    EXPECT_EQ(action->_passwordAssistant->baseWindow(), form_.get());
    ASSERT_TRUE(action->_passwordButton->image());
    EXPECT_TRUE(action->_passwordButton->image()->path().contains(QStringLiteral("PasswordAssistant")));
    EXPECT_EQ(action->passwordTextField->stringValue(), QString()) << "no stored password, no bullets";

    // The language shown so far was a mere selection in the menu; this is the step that writes it
    // to the parameters.
    action->updateParameters();
    EXPECT_EQ(param(u"userLanguage"), Value(QStringLiteral("fr")));
}

TEST_F(QIMAddUserViewTest, WithNoPicturesTheWellSaysSoOnceAndInvitesNoClick) {
    QTemporaryDir empty;
    // Replaces the directory set up with six pictures by an empty one, and has to happen before
    // the form opens.
    setenv("HALVERD_USER_PICTURES", empty.path().toLocal8Bit().constData(), 1);
    QStringList lines;
    // Listens from before the opening, so that the size check below counts each message the
    // opening logs.
    ScopedObserver log(QString::fromUtf16(kLogMessageNotification),
                       [&](const Notification& n) { lines << n.userInfo.value(kLogMessageKey).toString(); });
    open();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(empty.path())) << lines[0].toStdString();
    EXPECT_TRUE(well_->toolTip().contains(empty.path()));
    // The tool tip must be the message itself and not the key under which it is looked up.
    EXPECT_NE(well_->toolTip(), QStringLiteral("noUserPicturesMessage"));
    EXPECT_FALSE(well_->offersPictures());
    EXPECT_TRUE(param(u"userImagePath").isNone()) << "nothing is stored";
}

TEST_F(QIMAddUserViewTest, AStoredPictureIsKeptWhenItLoadsAndReplacedOnUpdateWhenNot) {
    for (bool loads : {true, false}) {
        SCOPED_TRACE(loads);
        // The first pass stores a picture that exists, the second a path that leads nowhere.
        QString stored = loads ? picture(3) : QStringLiteral("/nowhere/gone.png");
        action = makeAddUser({{"userImagePath", stored}});
        ChangeLog changes(*action);
        open();
        EXPECT_EQ(param(u"userImagePath"), Value(stored)) << "opened leaves a stored path alone";
        EXPECT_TRUE(changes.events.isEmpty());
        // Holds for the missing file too: the well then shows another picture, while the stored
        // path stays until the update.
        ASSERT_TRUE(well_->imagePath());
        if (loads) {
            EXPECT_EQ(*well_->imagePath(), stored);
        }
        action->updateParameters();
        EXPECT_EQ(param(u"userImagePath"), Value(*well_->imagePath()));
        // For the picture that loads this just asks for a non-empty path, as the line before has
        // tied it to the well; for the missing one it asks that the old path is gone.
        EXPECT_NE(param(u"userImagePath"), Value(loads ? QString() : stored));
        close();
        action.reset();
    }
}

TEST_F(QIMAddUserViewTest, TheStoredLanguageIsSelectedAndKeptEvenWhenTheMenuDoesNotListIt) {
    // An empty stored language falls back to the first preferred one, "fr". A stored one comes
    // back unchanged even with a region, such as "de_AT", and even if it is unknown, such as
    // "tlh_XX", for which no title is checked.
    const struct {
        const char* stored;
        const char* selected;
        const char* title;  // the selected item's title, for a language the list leaves out
    } cases[] = {{"de", "de", nullptr},
                 {"", "fr", nullptr},
                 {"de_AT", "de_AT", "Allemand (Autriche)"},
                 {"en_US", "en_US", "Anglais (\u00c9tats-Unis)"},
                 {"pt", "pt", "Portugais"},
                 {"sr", "sr", "Serbe"},
                 {"tlh_XX", "tlh_XX", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        action = makeAddUser({{"userLanguage", c.stored}});
        open();
        EXPECT_EQ(selectedLanguage(), QString::fromUtf8(c.selected));
        if (c.title) {
            EXPECT_EQ(action->_languageButton->currentText(), QString::fromUtf8(c.title));
        }
        if (*c.stored) {
            // Reads the form's values before updateParameters has stored anything, so both ways of
            // reading the menu are covered.
            EXPECT_EQ(action->parametersAsInForm().value(u"userLanguage"), Value(QString::fromUtf8(c.stored)));
        }
        action->updateParameters();
        EXPECT_EQ(param(u"userLanguage"), Value(QString::fromUtf8(c.selected)));
        close();
        action.reset();
    }
}

TEST_F(QIMAddUserViewTest, UndoOverThePlaceholderBringsTheStoredPasswordBack) {
    action = makeAddUser();
    open();
    action->passwordTextField->setFocus();
    QTest::keyClicks(action->passwordTextField, QStringLiteral("old-secret"));
    // Encrypts the typed password. The form is then closed and opened again, so that the field
    // starts with bullets and no clear text.
    action->updateParameters();
    const Value crypt = param(u"passwordCrypt");
    ASSERT_TRUE(crypt.isData());
    close();
    open();
    ASSERT_EQ(action->passwordTextField->stringValue(), kPlaceholder);
    // This one key replaces all eight bullets and drops the encryption, two effects that the undo
    // has to reverse together.
    QTest::keyClick(action->passwordTextField, Qt::Key_A);
    EXPECT_FALSE(action->parameters().contains(u"passwordCrypt")) << "typing starts a new password";
    QTest::keySequence(action->passwordTextField, QKeySequence::Undo);
    EXPECT_EQ(action->passwordTextField->stringValue(), kPlaceholder);
    EXPECT_EQ(param(u"password"), Value(kPlaceholder));
    EXPECT_EQ(param(u"passwordCrypt"), crypt) << "the very encryption that was stored";
    // Updating after the undo must find the bullets in force again and leave the encryption alone;
    // otherwise the bullets would be encrypted as the password.
    action->updateParameters();
    EXPECT_EQ(param(u"passwordCrypt"), crypt);
    EXPECT_EQ(QIMCrypto::decryptData(*crypt.data(), std::nullopt, std::nullopt, nullptr), QStringLiteral("old-secret"));
    // Typed over again, the field starts anew; a later undo works as well.
    QTest::keyClicks(action->passwordTextField, QStringLiteral("bc"));
    // The first letter replaces the bullets and the second is added to it. The single undo below
    // takes back both.
    EXPECT_EQ(action->passwordTextField->stringValue(), QStringLiteral("bc"));
    QTest::keySequence(action->passwordTextField, QKeySequence::Undo);
    EXPECT_EQ(param(u"passwordCrypt"), crypt);
}

TEST_F(QIMAddUserViewTest, LeavingTheFullNameFieldSuggestsAShortNameOnlyIntoAnEmptyField) {
    const QString fullName = QStringLiteral("José Müller");
    // The expected name is computed with the same suggestion function and then put in lower case,
    // so the test does not depend on how accents are rewritten.
    const Value suggested(suggestUnixNameUsingString(fullName)->toLower());
    // A suggestion needs three things: an empty short-name field, the end of editing in the
    // full-name field, and a name that yields something. The last three rows each lack one of
    // them.
    const struct {
        const char* shortNameText;  // what the short-name field shows
        bool fromFullNameField;
        const char* fullNameText;
        bool suggests;
    } cases[] = {
        {"", true, "José Müller", true},
        {"jm", true, "José Müller", false},
        {"", false, "José Müller", false},
        {"", true, "!!!", false},  // no suggestion stores nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.shortNameText << c.fromFullNameField << c.fullNameText);
        // Gives the parameter a value of its own, so that a row without a suggestion can be seen
        // to leave it alone.
        action = makeAddUser({{"shortName", "stored"}});
        open();
        // The field is tested, not the parameter: the stored short name is not in the field.
        action->shortName->setStringValue(QString::fromUtf8(c.shortNameText));
        action->userName->setStringValue(QString::fromUtf8(c.fullNameText));
        // Attached after the fields are set, so that it records what the end of editing does and
        // nothing earlier.
        ChangeLog changes(*action);
        // Calls the handler directly with the field whose editing ended; the action decides by
        // that field. The keyboard route is tried at the end of the test.
        action->controlTextDidEndEditing(c.fromFullNameField ? action->userName : action->passwordTextField);
        if (c.suggests) {
            EXPECT_EQ(param(u"shortName"), suggested);
            EXPECT_EQ(action->shortName->stringValue(), suggested.toString()) << "the field follows its binding";
            EXPECT_EQ(changes.events, (QStringList{"will:shortName", "did:shortName"}));
        } else {
            EXPECT_EQ(param(u"shortName"), Value("stored"));
            EXPECT_TRUE(changes.events.isEmpty());
        }
        close();
        action.reset();
    }

    // From the keyboard: typing a name and pressing Return ends the editing.
    action = makeAddUser();
    open();
    action->userName->setFocus();
    QTest::keyClicks(action->userName, QStringLiteral("Ada Lovelace"));
    QTest::keyClick(action->userName, Qt::Key_Return);
    EXPECT_EQ(param(u"userName"), Value("Ada Lovelace"));
    // The space is dropped and the capitals lowered, and the result is stored as the parameter as
    // well as shown in the field.
    EXPECT_EQ(param(u"shortName"), Value("adalovelace"));
    EXPECT_EQ(action->shortName->stringValue(), QStringLiteral("adalovelace"));
}

TEST_F(QIMAddUserViewTest, ReopeningAnEncryptedPasswordShowsEightBulletsOnlyWhenItIsNotEmpty) {
    // Lengths of 7, 40 and 0: the first two look alike when reopened, so the bullets do not give
    // the length away.
    for (const QString& typed : {QStringLiteral("hunter2"), QString(40, u'x'), QString()}) {
        SCOPED_TRACE(typed.size());
        action = makeAddUser();
        open();
        action->passwordTextField->setFocus();
        QTest::keyClicks(action->passwordTextField, typed);
        action->updateParameters();
        // An empty password is encrypted too. The presence of an encryption therefore does not
        // mean that there is a password, and the field has to be filled by what it decrypts to.
        ASSERT_TRUE(param(u"passwordCrypt").isData());
        EXPECT_EQ(QIMCrypto::decryptData(*param(u"passwordCrypt").data()), typed);
        close();

        open();
        EXPECT_EQ(action->passwordTextField->stringValue(), typed.isEmpty() ? QString() : kPlaceholder);
        close();
        action.reset();
    }
}

TEST_F(QIMAddUserViewTest, TheFirstEditOfThePlaceholderStartsANewPassword) {
    // An edit made on the untouched bullets and the text it must leave. A plain line edit would
    // keep the bullets around the new text.
    struct Case {
        std::function<void(QLineEdit*)> edit;
        QString expected;
    };
    const Case cases[] = {
        {[](QLineEdit* f) {
             QTest::keyClick(f, Qt::Key_End);
             QTest::keyClick(f, Qt::Key_X);
         },
         QStringLiteral("x")},
        {[](QLineEdit* f) {
             // The cursor stands before the bullets, yet they go with the first letter; the second
             // letter is then an ordinary edit, which gives "ab".
             QTest::keyClick(f, Qt::Key_Home);
             QTest::keyClicks(f, QStringLiteral("ab"));
         },
         QStringLiteral("ab")},
        {[](QLineEdit* f) {
             // One Backspace removes all eight bullets, not just the last.
             QTest::keyClick(f, Qt::Key_End);
             QTest::keyClick(f, Qt::Key_Backspace);
         },
         QString()},
        {[](QLineEdit* f) {
             // Text committed by an input method arrives without key presses, so the replacement
             // cannot depend on key events alone.
             QInputMethodEvent typed;
             typed.setCommitString(QStringLiteral("\u00e9t\u00e9"));
             QCoreApplication::sendEvent(f, &typed);
         },
         QStringLiteral("\u00e9t\u00e9")},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        action = makeAddUser();
        open();
        action->passwordTextField->setFocus();
        QTest::keyClicks(action->passwordTextField, QStringLiteral("old-secret"));
        // Encrypts the typed password, so that reopening shows the bullets the edit is tried on.
        action->updateParameters();
        close();
        open();
        ASSERT_EQ(action->passwordTextField->stringValue(), kPlaceholder);
        QTest::keyClick(action->passwordTextField, Qt::Key_Left);  // moving the cursor edits nothing
        EXPECT_EQ(action->passwordTextField->stringValue(), kPlaceholder);
        cases[i].edit(action->passwordTextField);
        EXPECT_EQ(action->passwordTextField->stringValue(), cases[i].expected);
        EXPECT_EQ(param(u"password"), Value(cases[i].expected));
        // Later edits add to the new password as usual.
        QTest::keyClick(action->passwordTextField, Qt::Key_End);
        // The replacement happens once. A second one here would leave "z" alone instead of adding
        // it to the text.
        QTest::keyClick(action->passwordTextField, Qt::Key_Z);
        EXPECT_EQ(action->passwordTextField->stringValue(), cases[i].expected + u'z');
        close();
        action.reset();
    }
}

TEST_F(QIMAddUserViewTest, UpdatingWithThePlaceholderInTheFieldKeepsTheEncryption) {
    action = makeAddUser({{"password", "s3cret"}});
    // Encrypts without a form: "password" becomes the bullets and the encryption is stored next to
    // it.
    action->doPasswordMagic();
    const Value crypt = param(u"passwordCrypt");
    ASSERT_TRUE(crypt.isData());
    open();
    ASSERT_EQ(action->passwordTextField->stringValue(), kPlaceholder);
    action->_passwordAssistant->beginSheet();
    EXPECT_EQ(action->_passwordAssistant->typedStrengthLabel(), nullptr) << "the placeholder is not rated";
    // Ends the sheet by calling its end handler directly, so it is out of the way for the updates
    // below.
    action->_passwordAssistant->windowDidEndSheet(nullptr);

    // The field's placeholder is a string of its own: stored again, with notifications.
    ChangeLog changes(*action);
    action->updateParameters();
    EXPECT_EQ(param(u"password"), Value(kPlaceholder));
    // Checks identity and not equality: the stored encryption must be the very object from before
    // and not one made again from the same password.
    EXPECT_TRUE(param(u"passwordCrypt").isSameObject(crypt)) << "not encrypted again";
    EXPECT_EQ(changes.events, (QStringList{"will:password", "did:password"}));

    // The binding now shows the stored object itself: the identity test stops the next store.
    changes.events.clear();
    // The previous update has made field and parameter share one string, so this one finds nothing
    // to store and sends no notifications.
    action->updateParameters();
    EXPECT_TRUE(changes.events.isEmpty());
    EXPECT_TRUE(param(u"passwordCrypt").isSameObject(crypt));

    // An equal text in a separate string object counts as a change.
    action->passwordTextField->setStringValue(QString(kPlaceholder.constData(), kPlaceholder.size()));
    // The string just set was built from the characters, so it has storage of its own. Equal text
    // is not enough to skip the store, but the encryption is still not at stake, as the field
    // shows the placeholder.
    action->updateParameters();
    EXPECT_EQ(changes.events, (QStringList{"will:password", "did:password"}));
}

TEST_F(QIMAddUserViewTest, EveryChangeOfThePasswordFieldDropsTheEncryption) {
    action = makeAddUser({{"password", "old"}});
    action->doPasswordMagic();
    open();
    action->passwordTextField->setFocus();
    // The bullets are replaced as a whole, so the password is now empty and not seven bullets
    // long.
    QTest::keyClick(action->passwordTextField, Qt::Key_Backspace);
    EXPECT_FALSE(action->parameters().contains(u"passwordCrypt"));
    EXPECT_EQ(param(u"password"), Value(QString())) << "the first edit replaces the placeholder";

    // A suggestion chosen in the assistant's sheet is typed into the field for the user.
    action->updateParameters();
    // The empty password has been encrypted in turn. This gives the suggestion below an encryption
    // to drop.
    ASSERT_TRUE(action->parameters().contains(u"passwordCrypt"));
    QTest::mouseClick(action->_passwordButton, Qt::LeftButton);
    QDialog* sheet = action->_passwordAssistant->sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(formWindow_->attachedSheet(), sheet);
    // Read before Return is pressed, as the choice ends the work with the suggestion box.
    const QString suggestion = action->_passwordAssistant->suggestionBox()->currentText();
    QTest::keyClick(action->_passwordAssistant->suggestionBox(), Qt::Key_Return);
    EXPECT_EQ(action->passwordTextField->stringValue(), suggestion);
    EXPECT_EQ(param(u"password"), Value(suggestion));
    // A suggestion counts as an edit like typing: the old encryption goes at once, and the new one
    // is made by the next update.
    EXPECT_FALSE(action->parameters().contains(u"passwordCrypt"));
    action->updateParameters();
    EXPECT_EQ(QIMCrypto::decryptData(*param(u"passwordCrypt").data()), suggestion);
}

TEST_F(QIMAddUserViewTest, UpdatingWhileAChoiceFlashesStoresTheChoice) {
    action = makeAddUser();
    open();
    const auto& pictures = action->_uppController->picturesArray();
    ASSERT_GE(pictures.size(), 3u);
    // The well starts with a random picture; setting the first one gives the scripted arrow keys a
    // known starting point.
    action->_uppController->setImageWellData(pictures[0].path);
    action->updateParameters();
    ASSERT_EQ(param(u"userImagePath"), Value(pictures[0].path));

    script({typed(KeyCharacter::RightArrow), typed(KeyCharacter::RightArrow), typed(KeyCharacter::Return)});
    {
        // The picker is opened as if by the Return key. The event has to be the current one while
        // pickUserPicture runs, hence the scope around the call.
        const Event opening = key(QString(QChar(KeyCharacter::Return)));
        CurrentEventScope scope(opening);
        action->pickUserPicture(nullptr);
    }
    // The pick has returned, but the chosen picture is still flashing, which is the moment this
    // test is about.
    ASSERT_TRUE(action->_uppController->isAnimating());
    EXPECT_EQ(*well_->imagePath(), pictures[0].path) << "the well takes the choice at the flash's end";
    // Two steps right from picture 0 is picture 2. The update must not store picture 0, which the
    // well still shows; it settles the choice at once, in the well and in the parameter.
    action->updateParameters();
    EXPECT_EQ(param(u"userImagePath"), Value(pictures[2].path));
    EXPECT_EQ(*well_->imagePath(), pictures[2].path);
    // Lets the flash run out, to see that its end does not change the picture again.
    settle();
    EXPECT_FALSE(action->_uppController->isAnimating());
    EXPECT_EQ(*well_->imagePath(), pictures[2].path);
}

TEST_F(QIMAddUserViewTest, ClosingEndsTheSheetReleasesAssistantAndControllerAndStopsAFlash) {
    action = makeAddUser();
    open();
    // A weak pointer observes the assistant without keeping it alive, so that its release can be
    // seen.
    std::weak_ptr<PasswordAssistantController> assistant = action->_passwordAssistant->shared_from_this();
    action->_passwordAssistant->beginSheet();
    ASSERT_NE(formWindow_->attachedSheet(), nullptr);

    // A choice from the keyboard (another picture than the well's): the flash runs on after the
    // pick returns.
    const QString before = action->_uppController->picturesArray()[0].path;
    action->_uppController->setImageWellData(before);
    script({typed(KeyCharacter::RightArrow), typed(KeyCharacter::RightArrow), typed(KeyCharacter::Return)});
    {
        const Event opening = key(QString(QChar(KeyCharacter::Return)));
        CurrentEventScope scope(opening);
        action->pickUserPicture(nullptr);
    }
    // Taken while the flash runs; what holds the controller then is the action and the flash
    // itself.
    std::weak_ptr<UserPicturePickerController> controller = action->_uppController;
    ASSERT_TRUE(controller.lock()->isAnimating());

    // Closes with a sheet up and a flash running, the two things closing has to end by itself.
    action->closed();
    EXPECT_EQ(formWindow_->attachedSheet(), nullptr);
    EXPECT_EQ(action->_uppController, nullptr);
    EXPECT_TRUE(controller.expired()) << "the flash was stopped, its timer let the controller go";
    // Gives a timer left over from the flash the time to fire, in case it was not stopped.
    settle();
    EXPECT_EQ(*well_->imagePath(), before) << "a stopped flash never reaches the well";
    action->pickUserPicture(nullptr);  // nothing to pick with now

    // The form still holds its assistant; once the form goes, nothing does.
    EXPECT_FALSE(assistant.expired());
    form_.reset();
    EXPECT_TRUE(assistant.expired());
    // The action outlives its form, so its pointers to the view and the controls have to be null
    // by now and not left dangling.
    EXPECT_EQ(action->view(), nullptr);
    EXPECT_EQ(action->userName, nullptr);
    EXPECT_EQ(action->mImageWell, nullptr);
    // Must do without a view: there is no control left to read from.
    action->updateParameters();  // headless now
}

TEST_F(QIMAddUserViewTest, AnActionThatGoesBeforeItsFormLeavesTheFormHarmless) {
    action = makeAddUser();
    open();
    action->closed();
    // Taken while the action can still be asked. The widgets belong to the form and stay valid
    // after the action is gone.
    UPPImageView* well = action->mImageWell;
    TokenTextField* name = action->userName;
    action.reset();
    // The well calls its target when it is pressed, so the link has to be cut when the action
    // goes.
    EXPECT_EQ(well->target(), nullptr);
    name->setFocus();
    // Typing, ending the edit and pressing the well would each reach the action. Nothing is
    // compared here: the test passes if the events do no harm.
    QTest::keyClicks(name, QStringLiteral("x"));
    QTest::keyClick(name, Qt::Key_Return);
    QTest::keyClick(well, Qt::Key_Space);
}

TEST_F(QIMAddUserViewTest, TheFormIsKeyboardCompleteAndNamed) {
    action = makeAddUser();
    open();
    // Keyboard focus needs an active window, which the offscreen platform does not grant by
    // itself.
    QApplication::setActiveWindow(form_.get());
    // Object names in the order Tab is to visit them, starting from the well.
    const QStringList order = {"mImageWell",        "userName",       "shortName",
                               "passwordTextField", "passwordButton", "passwordHint",
                               "isAdministrator",   "autoLoginUser",  "languageButton"};
    action->mImageWell->setFocus();
    // A widget of its own marks the focus of the well; it must surround the well and disappear
    // when the focus moves on.
    QWidget* ring = control<QWidget>("focusRing");
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(ring->isVisible()) << "the well shows that it has the focus";
    EXPECT_TRUE(ring->geometry().contains(action->mImageWell->geometry()));
    QStringList visited;
    for (int i = 0; i < order.size(); ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        visited << focused->objectName();
        EXPECT_FALSE(focused->accessibleName().isEmpty()) << focused->objectName().toStdString();
        // Goes to the widget that has the focus, so the walk follows the form's own chain. After
        // nine steps it must be back at the well.
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    EXPECT_EQ(visited, order);
    EXPECT_EQ(QApplication::focusWidget(), action->mImageWell) << "the chain goes round";
    action->userName->setFocus();
    EXPECT_FALSE(ring->isVisible());
    action->mImageWell->setFocus();

    // Space on the focused well opens the picker, and so does the well's accessible press;
    // Escape cancels.
    script({typed(KeyCharacter::Escape)});
    QTest::keyClick(action->mImageWell, Qt::Key_Space);
    // An empty script shows that the picker did open and read the Escape.
    EXPECT_EQ(scriptLeft(), 0u);
    settle();
    QAccessibleInterface* well = QAccessible::queryAccessibleInterface(action->mImageWell);
    ASSERT_NE(well, nullptr);
    EXPECT_EQ(well->role(), QAccessible::Button);
    EXPECT_EQ(well->text(QAccessible::Name), QStringLiteral("Image de l’utilisateur"))
        << "the form speaks the user's language";
    ASSERT_NE(well->actionInterface(), nullptr);
    script({typed(KeyCharacter::Escape)});
    // Takes the route of assistive tools, without a key or a mouse event, and must open the same
    // picker.
    well->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(scriptLeft(), 0u);
    settle();

    // Each picture of the grid is named by its file name without the extension.
    UserPicturePickerGrid* grid = action->_uppController->uppGrid();
    ASSERT_NE(grid, nullptr);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(grid);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    ASSERT_EQ(list->childCount(), 6);
    QStringList names, expected;
    for (int i = 0; i < list->childCount(); ++i) {
        names << list->child(i)->text(QAccessible::Name);
        // "p03.png" gives "p03"; the names must also come in the order of the controller's
        // pictures.
        expected << QFileInfo(action->_uppController->picturesArray()[size_t(i)].path).completeBaseName();
        // Position and child must agree in both directions, or assistive tools would announce the
        // wrong place in the list.
        EXPECT_EQ(list->indexOfChild(list->child(i)), i);
    }
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(names.contains(QStringLiteral("p03")));
    // Highlighting a cell is what the list reports as selected, and for that cell and not its
    // neighbour.
    grid->highlightCell(true, 4);
    EXPECT_TRUE(list->child(4)->state().selected);
    EXPECT_FALSE(list->child(3)->state().selected);

    // The switches write their keys.
    QTest::keyClick(control<QCheckBox>("isAdministrator"), Qt::Key_Space);
    // The switch had no stored value; one press turns it on and stores true without an update.
    EXPECT_EQ(param(u"isAdministrator"), Value(true));
}

}  // namespace
