// The rules the command line applies to the values it stores (the form's rules), and the
// short-name suggestion it gives.
#include "actions/AddUser/run/QIMAddUser.h"

#include "support/QtPrinting.h"

#include <gtest/gtest.h>

namespace halverd {
namespace {

TEST(QIMAddUserRules, NamesFollowTheFormsFormatters) {
    QIMAddUser action;
    struct Case {
        const char* key;
        QString value;
        const char* reasonMentions;
    };  // null: accepted
    const Case cases[] = {
        {"userName", QString::fromUtf8("Jos\xc3\xa9 M\xc3\xbcller"), nullptr},
        {"userName", QString(256, u'x'), nullptr},
        {"userName", QString(257, u'x'), "at most 256"},
        {"userName", QString(255, u'x') + QString::fromUtf16(u"\U0001F600"), "at most 256"},  // two units
        {"shortName", QStringLiteral("jane_doe-2"), nullptr},
        {"shortName", QString(), nullptr},
        {"shortName", QStringLiteral("jane doe"), "a space (U+0020)"},
        {"shortName", QStringLiteral("jane.doe"), "\".\" (U+002E)"},
        {"shortName", QStringLiteral("50%1"), "\"%\" (U+0025) is not allowed in a short name (at position 3)"},
        {"shortName", QString::fromUtf8("jos\xc3\xa9"), "\"\xc3\xa9\" (U+00E9)"},
        {"shortName", QStringLiteral("jane\n"), "U+000A"},
        {"shortName", QString::fromUtf16(u"jane\U0001F600"),
         "\"\xf0\x9f\x98\x80\" (U+1F600) is not allowed in a short name (at position 5)"},
        {"shortName", QString(256, u'a'), "at most 255"},
        {"hint", QStringLiteral("any text at all \n"), nullptr},
        // No XML document holds a control character other than a tab or a line end.
        {"passwordHint", QStringLiteral("tab\tand\r\nlines"), nullptr},
        {"passwordHint", QStringLiteral("bell\a"), "U+0007 (at position 5) cannot be kept in an XML document"},
        {"userName", QStringLiteral("Jane\x01"), "U+0001"},
        {"userImagePath", QString::fromUtf16(u"/p/\uFFFF.png"), "U+FFFF"},
        {"password", QStringLiteral("\x01secret"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value.left(20).toStdString());
        Value value(c.value);
        std::optional<QString> reason = action.acceptParameterValue(QString::fromUtf8(c.key), value);
        if (!c.reasonMentions) {
            EXPECT_FALSE(reason.has_value()) << reason->toStdString();
            EXPECT_EQ(value, Value(c.value));
            continue;
        }
        ASSERT_TRUE(reason.has_value());
        EXPECT_TRUE(reason->contains(QString::fromUtf8(c.reasonMentions))) << reason->toStdString();
        EXPECT_FALSE(reason->contains(u'\n'));
    }
}

TEST(QIMAddUserRules, ALanguageIsStoredInItsCanonicalFormAndMustHaveAName) {
    QIMAddUser action;
    Value language(QStringLiteral("de-at"));
    EXPECT_EQ(action.acceptParameterValue(QStringLiteral("userLanguage"), language), std::nullopt);
    EXPECT_EQ(language, Value("de_AT"));
    Value unknown(QStringLiteral("xx-nowhere"));
    std::optional<QString> reason = action.acceptParameterValue(QStringLiteral("userLanguage"), unknown);
    ASSERT_TRUE(reason.has_value());
    EXPECT_TRUE(reason->contains(u"names no language")) << reason->toStdString();
    // Not a text: no name rule applies.
    Value administrator(true);
    EXPECT_EQ(action.acceptParameterValue(QStringLiteral("isAdministrator"), administrator), std::nullopt);
}

// A full name set outside the form fills an empty short name as leaving the field does: lower
// case, and within the short-name rule; a short name given, or a full name the pipeline fills
// in later, gets none.
TEST(QIMAddUserRules, AFullNameSetOutsideTheFormSuggestsTheShortName) {
    struct Case {
        QString fullName;
        QStringList keys;
        QString shortNameBefore;
        QString shortNameAfter;
    };
    const Case cases[] = {
        {QString::fromUtf8("Jos\xc3\xa9 M\xc3\xbcller"), {"userName"}, "", "josemuller"},
        {QStringLiteral("ANNE-MARIE O'NEIL"), {"userName"}, "", "anne-marieoneil"},
        {QStringLiteral("  "), {"userName"}, "", ""},
        {QStringLiteral("Jane Doe"), {"userName", "shortName"}, "", ""},
        {QStringLiteral("Jane Doe"), {"userName"}, "jd", "jd"},
        {QStringLiteral("Jane Doe"), {"passwordHint"}, "", ""},
        {QStringLiteral("$(FULL_NAME)"), {"userName"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fullName.toStdString());
        QIMAddUser action;
        action.parameters() = Dictionary{{"userName", c.fullName}, {"shortName", c.shortNameBefore}};
        action.parametersSetOutsideForm(c.keys);
        const Value shortName = action.parameters().value(u"shortName");
        EXPECT_EQ(shortName, Value(c.shortNameAfter));
        Value check = shortName;
        EXPECT_EQ(action.acceptParameterValue(QStringLiteral("shortName"), check), std::nullopt);
    }
}

}  // namespace
}  // namespace halverd
