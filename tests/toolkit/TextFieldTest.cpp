// The toolkit's text field: the identity of its string value and the input sources of its cell.
#include "actions/AddUser/form/QIMFormatter.h"
#include "toolkit/TextField.h"

#include <QTest>

#include <gtest/gtest.h>

namespace halverd {
namespace {

TEST(TextField, StringValueIsTheStoredObjectUntilTheTextChanges) {
    TextField field;
    const Value stored(QStringLiteral("secret"));
    field.setStringValue(*stored.string());
    EXPECT_TRUE(Value(field.stringValue()).isSameObject(stored));
    EXPECT_TRUE(Value(field.stringValue()).isSameObject(stored));  // asked again: still the same

    // An equal text made separately is another object.
    const Value equal(QString::fromUtf8("secr") + QStringLiteral("et"));
    EXPECT_FALSE(Value(field.stringValue()).isSameObject(equal));

    // Typing and taking the change back gives the same text in a new object.
    field.end(false);
    QTest::keyClicks(&field, "x");
    QTest::keyClick(&field, Qt::Key_Backspace);
    EXPECT_EQ(field.stringValue(), u"secret");
    EXPECT_FALSE(Value(field.stringValue()).isSameObject(stored));

    // Setting an equal text that the field already shows still hands back the new object.
    field.setStringValue(*equal.string());
    EXPECT_TRUE(Value(field.stringValue()).isSameObject(equal));
}

TEST(TextField, ObjectValueGoesThroughTheFormatter) {
    TextField field;
    field.setObjectValue(Value(7));
    EXPECT_EQ(field.objectValue(), Value(QString()));  // no formatter: the value's text, none for a number
    field.setFormatter(QIMFormatter::unixNameFormatter());
    field.setObjectValue(Value(QStringLiteral("jane")));
    EXPECT_EQ(field.text(), u"jane");
    EXPECT_EQ(field.objectValue(), Value(QStringLiteral("jane")));
    field.setObjectValue(Value(7));
    EXPECT_EQ(field.text(), u"");
}

TEST(TextField, RomanInputSourcesMeanLatinOnlyInput) {
    TextField field;
    field.setEchoMode(QLineEdit::Password);
    const Qt::InputMethodHints passwordHints = field.inputMethodHints();
    ASSERT_TRUE(passwordHints.testFlag(Qt::ImhHiddenText));

    struct Case {
        std::optional<QStringList> locales;
        bool latinOnly;
    };
    const Case cases[] = {
        {QStringList{QString::fromUtf16(kAllRomanInputSourcesLocale)}, true},
        {QStringList{}, false},
        {std::nullopt, false},
        {QStringList{QString::fromUtf16(kAllRomanInputSourcesLocale), QStringLiteral("ja")}, false},
    };
    for (const Case& c : cases) {
        field.cell()->setAllowedInputSourceLocales(c.locales);
        EXPECT_EQ(field.cell()->allowedInputSourceLocales(), c.locales);
        EXPECT_EQ(field.inputMethodHints().testFlag(Qt::ImhLatinOnly), c.latinOnly);
        // The password field's own hints stay.
        EXPECT_EQ(field.inputMethodHints() & ~Qt::InputMethodHints(Qt::ImhLatinOnly), passwordHints);
        EXPECT_EQ(field.inputMethodQuery(Qt::ImHints).toInt() & Qt::ImhLatinOnly,
                  c.latinOnly ? int(Qt::ImhLatinOnly) : 0);
    }
}

}  // namespace
}  // namespace halverd
