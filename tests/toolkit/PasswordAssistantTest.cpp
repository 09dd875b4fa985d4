// The password assistant over libpwquality: suggestions, strength, the sheet on its base window,
// and the button with the assistant's own "key" image.
#include "core/Bundle.h"
#include "toolkit/PasswordAssistant.h"
#include "toolkit/Image.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QSignalSpy>
#include <QApplication>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

using namespace halverd;
using Level = PasswordStrength::Level;

namespace {

// The path is joined at compile time from adjacent literals, so HALVERD_TEST_FIXTURES must itself
// expand to a string literal. Passing this path to the controller's constructor replaces the
// system's settings with the file's.
const QString kLongOnlyConfig = QStringLiteral(HALVERD_TEST_FIXTURES "/pwquality/long-only.conf");

// Checks both ends of each range, so a shifted threshold fails on a neighbouring pair: 29 is still
// Weak while 30 is Fair, 89 is still Good while 90 is Strong. Anything below zero is Refused,
// whatever its value.
TEST(PasswordStrengthTest, ScoresFallIntoLevels) {
    const std::pair<int, Level> cases[] = {
        {-7, Level::Refused}, {-1, Level::Refused}, {0, Level::Weak},  {29, Level::Weak},   {30, Level::Fair},
        {59, Level::Fair},    {60, Level::Good},    {89, Level::Good}, {90, Level::Strong}, {100, Level::Strong},
    };
    for (auto [score, level] : cases) EXPECT_EQ(PasswordStrength::levelForScore(score), level) << score;
}

// Suggestions go back through strengthOfPassword on the same controller, so generating and
// checking must agree on one set of settings.
TEST(PasswordAssistantControllerTest, SuggestionsAreFreshAndPassTheChecks) {
    PasswordAssistantController assistant;
    EXPECT_EQ(assistant.configError(), QString()) << "the system's pwquality.conf reads";
    QStringList suggestions = assistant.generateSuggestions(4);
    ASSERT_EQ(suggestions.size(), 4);
    // The set drops duplicates, so it keeps a size of 4 only if all four suggestions differ.
    EXPECT_EQ(QSet<QString>(suggestions.begin(), suggestions.end()).size(), 4);
    for (const QString& s : suggestions) {
        PasswordStrength strength = assistant.strengthOfPassword(s);
        EXPECT_NE(strength.level, Level::Refused) << s.toStdString() << ": " << strength.message.toStdString();
        EXPECT_GE(strength.score, 0);
    }
}

// Runs refused passwords through two controllers that differ only in their settings. A message is
// matched by a fragment, ignoring case, since the rest of the wording belongs to libpwquality.
TEST(PasswordAssistantControllerTest, RefusalsCarryTheLibrarysMessage) {
    PasswordAssistantController system;
    PasswordAssistantController longOnly(kLongOnlyConfig);
    EXPECT_EQ(longOnly.configError(), QString());
    struct Case {
        // Not owned: both controllers are locals declared above the table and outlive it.
        PasswordAssistantController* assistant;
        QString password, user;
        QString messagePart;
    } cases[] = {
        {&system, QString(), QString(), QStringLiteral("supplied")},
        {&system, QStringLiteral("password"), QString(), QStringLiteral("dictionary")},
        {&system, QStringLiteral("xk9#Qmelvira-2v"), QStringLiteral("melvira"), QStringLiteral("user name")},
        {&longOnly, QStringLiteral("Tr0ub4dor&3xq"), QString(), QStringLiteral("20")},
    };
    for (const Case& c : cases) {
        // The user name matters only in the third row: the password contains "melvira", which is
        // also the name passed in, and that is the reason the message must give.
        PasswordStrength strength = c.assistant->strengthOfPassword(c.password, c.user);
        EXPECT_EQ(strength.level, Level::Refused) << c.password.toStdString();
        // Every refusal has the one score -1, whichever check failed; the reason is carried by the
        // message alone.
        EXPECT_EQ(strength.score, -1);
        EXPECT_TRUE(strength.message.contains(c.messagePart, Qt::CaseInsensitive))
            << c.password.toStdString() << ": " << strength.message.toStdString();
    }
    // The same password passes the system's settings and is named by its level there.
    PasswordStrength accepted = system.strengthOfPassword(QStringLiteral("Tr0ub4dor&3xq"));
    // Stops here on a refusal, because the message would then be the library's reason and
    // comparing it with a level name would mean nothing.
    ASSERT_NE(accepted.level, Level::Refused) << accepted.message.toStdString();
    EXPECT_EQ(accepted.message, PasswordStrength::nameOfLevel(accepted.level));
}

// A settings file that can't be read doesn't make construction fail: the problem is kept in
// configError() and the controller can still generate suggestions.
TEST(PasswordAssistantControllerTest, AnUnreadableConfigKeepsTheDefaults) {
    PasswordAssistantController assistant(QStringLiteral(HALVERD_TEST_FIXTURES "/pwquality/missing.conf"));
    EXPECT_NE(assistant.configError(), QString());
    EXPECT_EQ(assistant.generateSuggestions(1).size(), 1);
}

// Each test gets a new window and controller. Members are destroyed in reverse order, so the
// controller goes before the window unless a test resets one of them earlier. The controller is
// held by shared_ptr because the button test watches its lifetime through a weak_ptr.
struct SheetFixture : testing::Test {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    std::shared_ptr<PasswordAssistantController> assistant = std::make_shared<PasswordAssistantController>();
    void SetUp() override {
        window->setGeometry(100, 100, 500, 400);
        window->show();
    }
};

TEST_F(SheetFixture, TheSheetIsAWindowModalDialogAttachedToTheBaseWindow) {
    EXPECT_EQ(assistant->beginSheet(), nullptr) << "no base window, no sheet";
    QWidget* field = new QWidget(window.get());
    // Any widget inside the window will do; the controller resolves it to the top-level window,
    // which is what the sheet attaches to.
    assistant->setBaseWindow(field);
    EXPECT_EQ(assistant->baseWindow(), window.get()) << "the base is the field's window";

    QDialog* sheet = assistant->beginSheet();
    ASSERT_NE(sheet, nullptr);
    // A second call while the sheet is showing returns the same dialog instead of building
    // another.
    EXPECT_EQ(assistant->beginSheet(), sheet) << "one sheet at a time";
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), window.get());
    EXPECT_EQ(PasswordAssistantController::attachedSheet(window.get()), sheet);
    EXPECT_EQ(assistant->suggestionBox()->count(), PasswordAssistantController::kSuggestionCount);

    // This label exists only when a typed password source was set before the sheet began, as the
    // later tests do.
    EXPECT_EQ(assistant->typedStrengthLabel(), nullptr) << "nothing typed, nothing rated";

    // The meter follows what is typed into the sheet.
    assistant->suggestionBox()->setEditText(QStringLiteral("password"));
    // A refused password scores -1, but the meter stands at 0. No events are processed in between,
    // so the update must happen directly on the edit.
    EXPECT_EQ(assistant->strengthMeter()->value(), 0);
    EXPECT_TRUE(assistant->strengthLabel()->text().contains(QStringLiteral("dictionary")));
    // Selecting the first entry puts a generated suggestion back into the edit line, and the meter
    // must rise again.
    assistant->suggestionBox()->setCurrentIndex(0);
    EXPECT_GT(assistant->strengthMeter()->value(), 0);
}

// The typed password source is set before beginSheet so that both labels exist and can be
// measured.
TEST_F(SheetFixture, TheStrengthTextWrapsAndIsNeverClipped) {
    assistant->setBaseWindow(window.get());
    assistant->setTypedPasswordSource([] { return QStringLiteral("password"); });
    QDialog* sheet = assistant->beginSheet();
    ASSERT_NE(sheet, nullptr);
    // A narrow sheet: every message wraps onto lines of its own, and the sheet grows to hold them.
    sheet->resize(sheet->minimumSizeHint().width(), sheet->minimumSizeHint().height());
    for (const QString& password :
         {QStringLiteral("password"), QStringLiteral("abc"), QStringLiteral("Tr0ub4dor&3xq")}) {
        SCOPED_TRACE(password.toStdString());
        assistant->suggestionBox()->setEditText(password);
        // Qt normally defers layout to a later event; activating it now gives the labels their new
        // geometry before they are measured.
        sheet->layout()->activate();
        for (QLabel* label : {assistant->strengthLabel(), assistant->typedStrengthLabel()}) {
            EXPECT_TRUE(label->wordWrap());
            // heightForWidth gives the height the wrapped text needs at the label's present width,
            // so a smaller height would cut lines off.
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
            // A widget's geometry is in its parent's coordinates, so this comparison holds only
            // while the labels are direct children of the sheet.
            EXPECT_TRUE(sheet->rect().contains(label->geometry())) << "inside the sheet";
        }
    }
}

TEST_F(SheetFixture, TheTypedPasswordIsRatedWithoutBeingShown) {
    assistant->setBaseWindow(window.get());
    assistant->setTypedPasswordSource([] { return QStringLiteral("password"); });
    QDialog* sheet = assistant->beginSheet();
    ASSERT_NE(assistant->typedStrengthLabel(), nullptr);
    // The label carries the same message strengthOfPassword gives for that password, so the user
    // sees the verdict and not the text.
    EXPECT_EQ(assistant->typedStrengthLabel()->text(),
              assistant->strengthOfPassword(QStringLiteral("password")).message);
    for (QLabel* label : sheet->findChildren<QLabel*>()) EXPECT_NE(label->text(), QStringLiteral("password"));
    for (QComboBox* box : sheet->findChildren<QComboBox*>()) EXPECT_EQ(box->findText(QStringLiteral("password")), -1);
}

// The two spies count across the whole test: ended goes 1, 1, then 3 after Escape and Return,
// while chosen stays 0 until the first Return and ends at 2. Adding a round in the middle shifts
// every later count.
TEST_F(SheetFixture, EndingTheSheetChoosesOnlyOnUse) {
    assistant->setBaseWindow(window.get());
    QSignalSpy chosen(assistant.get(), &PasswordAssistantController::passwordChosen);
    QSignalSpy ended(assistant.get(), &PasswordAssistantController::sheetEnded);

    // windowDidEndSheet with no notification ends a showing sheet, choosing nothing.
    QPointer<QDialog> sheet = assistant->beginSheet();
    assistant->windowDidEndSheet(nullptr);
    EXPECT_EQ(assistant->sheet(), nullptr);
    // The dialog may be deleted or merely hidden once ended; the QPointer turns null on deletion,
    // so either outcome passes.
    EXPECT_FALSE(sheet && sheet->isVisible());
    EXPECT_EQ(PasswordAssistantController::attachedSheet(window.get()), nullptr);
    EXPECT_EQ(chosen.count(), 0);
    EXPECT_EQ(ended.count(), 1);
    assistant->windowDidEndSheet(nullptr);  // nothing showing: nothing happens
    EXPECT_EQ(ended.count(), 1);

    // Escape cancels, and the keyboard goes back to the base window.
    assistant->beginSheet();
    // Makes the sheet the active window first, so the later check shows activation really moving
    // back to the base window.
    QApplication::setActiveWindow(assistant->sheet());
    QTest::keyClick(assistant->sheet(), Qt::Key_Escape);
    EXPECT_EQ(assistant->sheet(), nullptr);
    EXPECT_EQ(chosen.count(), 0);
    QCoreApplication::processEvents();  // the window system's activation, delivered now
    EXPECT_EQ(QApplication::activeWindow(), window.get());

    // Return uses the suggestion shown.
    assistant->beginSheet();
    // Read before Return is pressed, because ending the sheet may take the box and its text away.
    QString shown = assistant->suggestionBox()->currentText();
    QTest::keyClick(assistant->suggestionBox(), Qt::Key_Return);
    EXPECT_EQ(assistant->sheet(), nullptr);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0).toString(), shown);
    // One end each for windowDidEndSheet, Escape and Return; the call made with nothing showing
    // added none.
    EXPECT_EQ(ended.count(), 3);

    // An emptied box has nothing to use: Return leaves the sheet open and chooses nothing, so
    // the password already in the form stays.
    assistant->beginSheet();
    assistant->suggestionBox()->setEditText(QString());
    QTest::keyClick(assistant->suggestionBox(), Qt::Key_Return);
    // The sheet is still open, so the next lines type into this same one without calling
    // beginSheet again.
    EXPECT_NE(assistant->sheet(), nullptr);
    EXPECT_EQ(chosen.count(), 1);
    // Text typed by hand is handed over just like a suggestion; it need not be in the list.
    assistant->suggestionBox()->setEditText(QStringLiteral("typed-in-the-sheet"));
    QTest::keyClick(assistant->suggestionBox(), Qt::Key_Return);
    ASSERT_EQ(chosen.count(), 2);
    EXPECT_EQ(chosen.at(1).at(0).toString(), QStringLiteral("typed-in-the-sheet"));
}

TEST_F(SheetFixture, ABaseWindowThatGoesAwayTakesItsSheet) {
    assistant->setBaseWindow(window.get());
    QPointer<QDialog> sheet = assistant->beginSheet();
    // The sheet is a child of the window, so Qt deletes it along with the window. The controller
    // has to forget both pointers, and later calls must cope with having neither.
    window.reset();
    EXPECT_TRUE(sheet.isNull());
    EXPECT_EQ(assistant->sheet(), nullptr);
    EXPECT_EQ(assistant->baseWindow(), nullptr);
    assistant->windowDidEndSheet(nullptr);
    EXPECT_EQ(assistant->beginSheet(), nullptr);
}

TEST_F(SheetFixture, TheButtonShowsTheKeyOfItsOwnBundleAndOpensTheSheet) {
    auto bundle = Bundle::bundleForClass<PasswordAssistantButton>();
    ASSERT_NE(bundle, nullptr);
    std::shared_ptr<Image> key = imageForResource(*bundle, QStringLiteral("key"));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->size(), (Size{32, 32}));
    // An unknown name gives null, not an empty image.
    EXPECT_EQ(imageForResource(*bundle, QStringLiteral("lock")), nullptr);

    // Owned by its parent window, so it is not deleted here.
    auto* button = new PasswordAssistantButton(window.get());
    EXPECT_FALSE(button->accessibleName().isEmpty());
    button->setImage(key);
    EXPECT_FALSE(button->icon().isNull());
    // Null is a valid argument and clears the icon.
    button->setImage(nullptr);
    EXPECT_TRUE(button->icon().isNull());

    assistant->setBaseWindow(window.get());
    button->setController(assistant);
    button->click();
    EXPECT_NE(assistant->sheet(), nullptr);
    // Ends this sheet so that the last check can only see one opened by the second click.
    assistant->windowDidEndSheet(nullptr);

    // The button does not keep its controller alive.
    std::weak_ptr<PasswordAssistantController> weak = assistant;
    // Drops the fixture's reference; the weak pointer expires only if the button holds no shared
    // one.
    assistant.reset();
    EXPECT_TRUE(weak.expired());
    // With its controller gone, a click must do nothing: no crash and no sheet.
    button->click();
    EXPECT_EQ(PasswordAssistantController::attachedSheet(window.get()), nullptr);
}

}  // namespace
