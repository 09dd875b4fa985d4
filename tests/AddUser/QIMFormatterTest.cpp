// The restricted text formatter: its length and character rules, the beep on refusal, and the
// edits it decides in a real line edit, typed and pasted.
#include "actions/AddUser/form/QIMFormatter.h"
#include "toolkit/Beep.h"
#include "toolkit/TextField.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace halverd {
namespace {

QString repeated(QStringView unit, int times) { return unit.toString().repeated(times); }

// How many beeps a piece of work sounded.
uint64_t beepsDuring(const std::function<void()>& work) {
    // The count is read before and after, and the difference returned, so beeps from earlier
    // checks in the same process don't disturb the result.
    uint64_t before = beepCount();
    work();
    return beepCount() - before;
}

// Each row holds a function that makes its formatter, so the loop builds a fresh one per row and
// no state passes from one row to the next. Plain functions such as unixName and lambdas both fit
// in make.
struct Case {
    const char* name;
    std::function<std::shared_ptr<QIMFormatter>()> make;
    QString text;
    bool accepted;
};

std::shared_ptr<QIMFormatter> unixName() { return QIMFormatter::unixNameFormatter(); }
std::shared_ptr<QIMFormatter> fullName() { return QIMFormatter::maxLengthFormatter(256); }
std::shared_ptr<QIMFormatter> computerName() { return QIMFormatter::computerNameFormatter(); }

// Each row asks isPartialStringValid about one whole text. Length is counted in UTF-16 units, not
// in visible characters, and a refusal sounds exactly one beep even when the text holds several
// disallowed characters.
TEST(QIMFormatter, AcceptsOrRefusesWithOneBeep) {
    // As this character takes two units, "a" plus it makes 3 and fits a maximum of 3, while "ab"
    // plus it makes 4 and is refused.
    const QString bmpOutside = QString::fromUtf16(u"\U0001F600");  // two UTF-16 code units
    // The rows sit on both sides of each limit. 31 times "a\n" plus one more line feed is 31 * 2 +
    // 1 = 63 units, just within the computer name limit, so line feeds count towards the length
    // but are not refused where no set is enforced.
    const Case cases[] = {
        {"256 units under 256", fullName, repeated(u"é", 256), true},
        {"257 units under 256", fullName, repeated(u"a", 257), false},
        {"63 units with line feeds", computerName, repeated(u"a\n", 31) + QStringLiteral("\n"), true},
        {"64 units under 63", computerName, repeated(u"a", 64), false},
        {"every allowed character", unixName,
         QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"), true},
        {"empty short name", unixName, QString(), true},
        {"255 allowed characters", unixName, repeated(u"a", 255), true},
        {"256 allowed characters", unixName, repeated(u"a", 256), false},
        {"space at the start", unixName, QStringLiteral(" jane"), false},
        {"space in the middle", unixName, QStringLiteral("jane doe"), false},
        {"space at the end", unixName, QStringLiteral("jane "), false},
        {"period", unixName, QStringLiteral("jane.doe"), false},
        {"accented letter", unixName, QString::fromUtf16(u"jos\u00e9"), false},
        {"line feed at the start", unixName, QStringLiteral("\njane"), false},
        {"line feed in the middle", unixName, QStringLiteral("ja\nne"), false},
        {"line feed at the end", unixName, QStringLiteral("jane\n"), false},
        {"line feed alone", unixName, QStringLiteral("\n"), false},
        {"tab", unixName, QStringLiteral("ja\tne"), false},
        {"half a surrogate pair", unixName, QString(QChar(0xD83D)), false},
        {"outside the basic plane counts two", [] { return QIMFormatter::maxLengthFormatter(3); },
         QStringLiteral("a") + bmpOutside, true},
        {"outside the basic plane over the limit", [] { return QIMFormatter::maxLengthFormatter(3); },
         QStringLiteral("ab") + bmpOutside, false},
        {"negative maximum refuses the empty text", [] { return QIMFormatter::maxLengthFormatter(-1); }, QString(),
         false},
        {"zero maximum takes the empty text", [] { return QIMFormatter::maxLengthFormatter(0); }, QString(), true},
        {"set given later is not enforced",
         [] {
             // Made by length alone, the formatter does not enforce a set, and setCharacterSet
             // does not switch that on. "not digits" is exactly 10 units long, so it passes
             // although none of its characters is in the set.
             auto f = QIMFormatter::initWithMaxLength(10);
             f->setCharacterSet(std::make_shared<CharacterSet>(CharacterSet::characterSetWithCharactersInString(u"0")));
             return f;
         },
         QStringLiteral("not digits"), true},
        {"enforced set without a set allows nothing", [] { return QIMFormatter::initWithCharacterSet(nullptr, 10); },
         QStringLiteral("a"), false},
        {"enforced set with a line feed in it",
         [] {
             // initWithCharacterSet does enforce its set. A line feed that belongs to the set is
             // accepted, in the middle and at the end, so the short name's refusal of line feeds
             // comes from its set and is no general rule.
             return QIMFormatter::initWithCharacterSet(
                 std::make_shared<CharacterSet>(CharacterSet::characterSetWithCharactersInString(u"ab\n")), 10);
         },
         QStringLiteral("a\nb\n"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto formatter = c.make();
        // Both strings start with a marker, so even clearing one of them would show. A refusal is
        // told by the return value and the beep alone, with no corrected text and no message.
        QString replacement = QStringLiteral("untouched"), error = QStringLiteral("untouched");
        bool answer = true;
        uint64_t beeps = beepsDuring([&] { answer = formatter->isPartialStringValid(c.text, &replacement, &error); });
        EXPECT_EQ(answer, c.accepted);
        EXPECT_EQ(beeps, c.accepted ? 0u : 1u);
        EXPECT_EQ(replacement, u"untouched");
        EXPECT_EQ(error, u"untouched");
    }
}

TEST(QIMFormatter, ReadyMadeFormattersAreNewAndConfigured) {
    // Comparing the shared pointers compares identity: each call makes a new formatter with a set
    // of its own, so changing one formatter's settings leaves the others alone.
    auto a = QIMFormatter::unixNameFormatter(), b = QIMFormatter::unixNameFormatter();
    EXPECT_NE(a, b);
    EXPECT_NE(a->characterSet(), b->characterSet());
    EXPECT_TRUE(a->enforcesCharacterSet());
    EXPECT_EQ(a->maxLength(), 255);
    // 26 small letters, 26 capitals, 10 digits, the underscore and the hyphen make 64.
    EXPECT_EQ(a->characterSet()->count(), 64u);

    // A computer name is limited by length only, so there is no set to return and characterSet is
    // null.
    auto computer = QIMFormatter::computerNameFormatter();
    EXPECT_EQ(computer->maxLength(), 63);
    EXPECT_FALSE(computer->enforcesCharacterSet());
    EXPECT_EQ(computer->characterSet(), nullptr);

    // The formatter hands back the very set it was given, not a copy with the same characters.
    // Setting one leaves enforcement off, and null takes it away again.
    auto held = std::make_shared<const CharacterSet>(CharacterSet::characterSetWithCharactersInString(u"x"));
    auto formatter = QIMFormatter::initWithMaxLength(5);
    formatter->setCharacterSet(held);
    EXPECT_EQ(formatter->characterSet(), held);
    EXPECT_FALSE(formatter->enforcesCharacterSet());
    formatter->setCharacterSet(nullptr);
    EXPECT_EQ(formatter->characterSet(), nullptr);
}

TEST(QIMFormatter, ObjectValueIsTheTextItself) {
    auto formatter = QIMFormatter::unixNameFormatter();
    const Value text(QStringLiteral("jane"));
    ASSERT_TRUE(formatter->stringForObjectValue(text).has_value());
    // The returned string must be the same object as the one passed in; equal text would not be
    // enough here.
    EXPECT_TRUE(Value(*formatter->stringForObjectValue(text)).isSameObject(text));
    // A number or an empty Value is not turned into text: the answer is no string at all, which
    // differs from an empty string.
    EXPECT_FALSE(formatter->stringForObjectValue(Value(42)).has_value());
    EXPECT_FALSE(formatter->stringForObjectValue(Value()).has_value());

    // No check applies when the text is turned into its object, and no error is given.
    const QString refused = QStringLiteral("jane doe\n") + repeated(u"x", 300);
    // The text breaks both short name rules: it has a space and a line feed, and 9 + 300 = 309
    // units exceed 255. The conversion still succeeds and keeps it unchanged, because the rules
    // apply to edits in isPartialStringValid.
    Value object;
    QString error = QStringLiteral("untouched");
    uint64_t beeps = beepsDuring([&] { EXPECT_TRUE(formatter->getObjectValue(&object, refused, &error)); });
    EXPECT_EQ(object, Value(refused));
    EXPECT_EQ(error, u"untouched");
    EXPECT_EQ(beeps, 0u);
    // Both output pointers may be null; the call still reports success.
    EXPECT_TRUE(formatter->getObjectValue(nullptr, refused, nullptr));
}

// The formatter in a real line edit: every edit it refuses leaves the text as it was, with one
// beep; an accepted one goes through silently.
class FormatterInField : public testing::Test {
protected:
    // Sends one key event per UTF-16 unit with the character as its text, since QTest::keyClicks
    // works from ASCII characters. A character outside the basic plane would arrive as two halves,
    // so the tests paste that one instead.
    void type(const QString& text) {
        for (QChar c : text)
            QTest::sendKeyEvent(QTest::KeyAction::Click, &field, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    // The whole text goes in as a single edit at the cursor, so the formatter decides on it once.
    // The clipboard's earlier content is replaced.
    void paste(const QString& text) {
        QApplication::clipboard()->setText(text);
        field.paste();
    }
    TextField field;
};

TEST_F(FormatterInField, TypedKeysOutsideTheShortNameRulesAreRefused) {
    field.setFormatter(QIMFormatter::unixNameFormatter());
    // Each key is an edit of its own: only the space is refused, with one beep, and the other
    // seven letters go in.
    EXPECT_EQ(beepsDuring([&] { QTest::keyClicks(&field, "jane doe"); }), 1u);
    EXPECT_EQ(field.text(), u"janedoe");
    EXPECT_EQ(beepsDuring([&] { type(QString::fromUtf16(u"\u00e9\u0142")); }), 2u);
    EXPECT_EQ(field.text(), u"janedoe");
    // A deletion is an edit too, but what remains is still a valid short name, so it passes
    // silently.
    EXPECT_EQ(beepsDuring([&] { QTest::keyClick(&field, Qt::Key_Backspace); }), 0u);
    EXPECT_EQ(field.text(), u"janedo");
    EXPECT_EQ(field.stringValue(), u"janedo");
}

TEST_F(FormatterInField, PastedTextIsCheckedWhole) {
    field.setFormatter(QIMFormatter::unixNameFormatter());
    field.setStringValue(QStringLiteral("jane"));
    // Puts the cursor at the end with nothing selected, so that each accepted paste is appended,
    // as expected assumes below.
    field.end(false);
    struct Paste {
        QString text;
        bool accepted;
    };
    // The rows build on each other, so their order matters. "jane" and "_doe" make 8 units, the
    // long paste adds 247 to reach 255, and one more "a" would make 256. "x y" is refused whole:
    // its valid "x" does not go in either.
    const Paste pastes[] = {
        {QStringLiteral("_doe"), true},  {QStringLiteral("x y"), false},
        {QStringLiteral("x\ny"), false}, {repeated(u"a", 255 - 8), true},  // up to the limit exactly
        {QStringLiteral("a"), false},                                      // one over it
    };
    QString expected = field.text();
    for (const Paste& p : pastes) {
        SCOPED_TRACE(p.text.toStdString());
        EXPECT_EQ(beepsDuring([&] { paste(p.text); }), p.accepted ? 0u : 1u);
        if (p.accepted) expected += p.text;
        EXPECT_EQ(field.text(), expected);
    }
    EXPECT_EQ(field.text().size(), 255);
}

TEST_F(FormatterInField, FullNameTakesAnyCharacterUpToTheLimit) {
    field.setFormatter(QIMFormatter::maxLengthFormatter(256));
    // All these characters lie in the basic plane, one unit each, so type can send them singly.
    const QString name = QString::fromUtf16(u"Jos\u00e9 M\u00fcller \u738b\u5c0f\u660e");
    EXPECT_EQ(beepsDuring([&] { type(name); }), 0u);
    EXPECT_EQ(field.text(), name);
    field.setStringValue(repeated(u"a", 255));
    field.end(false);
    // Only one unit is free after 255 and the pasted character needs two, so it is refused as a
    // whole and not cut in half. The "b" typed next still fits and makes 256.
    EXPECT_EQ(beepsDuring([&] { paste(QString::fromUtf16(u"\U0001F600")); }), 1u);  // 257 units
    EXPECT_EQ(beepsDuring([&] { type(QStringLiteral("b")); }), 0u);
    EXPECT_EQ(field.text().size(), 256);
    EXPECT_EQ(beepsDuring([&] { type(QStringLiteral("c")); }), 1u);
    EXPECT_EQ(field.text().size(), 256);
}

TEST_F(FormatterInField, TextSetByTheProgramIsNotAnEdit) {
    field.setFormatter(QIMFormatter::unixNameFormatter());
    // The spaces break the short name rules, yet setStringValue keeps the text and sounds no beep.
    const QString stored = QStringLiteral("set by a binding");
    EXPECT_EQ(beepsDuring([&] {
                  field.setStringValue(stored);
                  QTest::keyClick(&field, Qt::Key_Return);  // the line edit checks its text again here
              }),
              0u);
    EXPECT_EQ(field.text(), stored);
    // Further edits of that text are decided as usual: it is still no short name.
    EXPECT_EQ(beepsDuring([&] { QTest::keyClicks(&field, "x"); }), 1u);
    EXPECT_EQ(field.text(), stored);
    // Deleting everything leaves the empty text, which is a valid short name, so the user can get
    // out of a stored text that refuses further typing.
    field.selectAll();
    EXPECT_EQ(beepsDuring([&] { QTest::keyClick(&field, Qt::Key_Delete); }), 0u);
    EXPECT_EQ(field.text(), u"");
}

TEST_F(FormatterInField, ReplacingOrRemovingTheFormatter) {
    // With a maximum of 2, the "c" is refused and "ab" stays.
    field.setFormatter(QIMFormatter::maxLengthFormatter(2));
    QTest::keyClicks(&field, "abc");
    EXPECT_EQ(field.text(), u"ab");
    // A new formatter leaves the present text alone and decides the edits from now on: "c" and "d"
    // pass the old limit of 2, and only the space is refused.
    field.setFormatter(QIMFormatter::unixNameFormatter());
    QTest::keyClicks(&field, "c d");
    EXPECT_EQ(field.text(), u"abcd");
    // Null removes the formatter, after which the space that was refused before goes in without a
    // beep.
    field.setFormatter(nullptr);
    EXPECT_EQ(field.formatter(), nullptr);
    EXPECT_EQ(beepsDuring([&] { QTest::keyClicks(&field, " e"); }), 0u);
    EXPECT_EQ(field.text(), u"abcd e");
}

}  // namespace
}  // namespace halverd
