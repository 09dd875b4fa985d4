// The host's token text field: whole variable references, shown as tokens and in the clear.
#include "toolkit/TokenTextField.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace halverd;

namespace {

TEST(TokenTextFieldTest, OnlyAWholeReferenceNamesAVariable) {
    const std::pair<const char*, const char*> cases[] = {
        {"$(PASSWORD)", "PASSWORD"}, {"$(_x1)", "_x1"},   {"$(a)", "a"},      {"$()", nullptr},
        {"$(1A)", nullptr},          {"$(A B)", nullptr}, {" $(A)", nullptr}, {"$(A) ", nullptr},
        {"$(A)$(B)", nullptr},       {"$A", nullptr},     {"(A)", nullptr},   {"", nullptr},
    };
    for (auto [text, name] : cases) {
        std::optional<QString> found = TokenTextField::variableName(QString::fromUtf8(text));
        if (name)
            EXPECT_EQ(found, std::optional<QString>(QString::fromUtf8(name))) << text;
        else
            EXPECT_EQ(found, std::nullopt) << text;
    }
}

TEST(TokenTextFieldTest, APasswordFieldShowsAReferenceInTheClearOnly) {
    TokenTextField field;
    field.setEchoMode(QLineEdit::Password);
    field.setToolTip(QStringLiteral("the password"));
    field.show();
    field.setFocus();

    QTest::keyClicks(&field, QStringLiteral("$(SECRET"));
    EXPECT_FALSE(field.holdsVariableReference());
    EXPECT_EQ(field.echoMode(), QLineEdit::Password);
    QTest::keyClicks(&field, QStringLiteral(")"));
    EXPECT_TRUE(field.holdsVariableReference());
    EXPECT_EQ(field.echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(field.toolTip().contains(QStringLiteral("SECRET")));
    EXPECT_EQ(field.stringValue(), QStringLiteral("$(SECRET)"));

    field.setStringValue(QStringLiteral("$(OTHER)"));
    EXPECT_TRUE(field.toolTip().contains(QStringLiteral("OTHER")));

    QTest::keyClick(&field, Qt::Key_Backspace);
    EXPECT_FALSE(field.holdsVariableReference());
    EXPECT_EQ(field.echoMode(), QLineEdit::Password);
    EXPECT_EQ(field.toolTip(), QStringLiteral("the password"));

    // A text in the form of a reference without a valid name is kept as written, unencrypted,
    // like any reference: the field does not hide it, and says that --env leaves it alone.
    for (const char* text : {"$(A B)", "$()", "$(p@ss)"}) {
        SCOPED_TRACE(text);
        field.setStringValue(QString::fromUtf8(text));
        EXPECT_TRUE(field.holdsVariableReference());
        EXPECT_EQ(field.echoMode(), QLineEdit::Normal);
        EXPECT_TRUE(field.toolTip().contains(QStringLiteral("never encrypted")));
        field.setStringValue(QStringLiteral("plain"));
        EXPECT_EQ(field.echoMode(), QLineEdit::Password);
        EXPECT_EQ(field.toolTip(), QStringLiteral("the password"));
    }
}

}  // namespace
