// The rules `halverd set` applies to the name parameters, and the short-name suggestion it uses.
#include "host/Commands.h"

#include "support/QtPrinting.h"

#include <gtest/gtest.h>

namespace halverd {
namespace {

TEST(ParameterChecks, NamesFollowTheFormsFormatters) {
    struct Case { const char* key; QString value; const char* reasonMentions; };  // null: accepted
    // Lengths count UTF-16 units: 255 letters and one emoji make 257, over the 256 allowed for
    // userName, while shortName stops at 255. Positions count from 1, so the "%" in "50%1" is at
    // 3. An empty short name is accepted, and so is a control character in password, unlike in
    // userName or passwordHint.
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
        // Values run to 257 units, so the trace shows only the first 20.
        SCOPED_TRACE(std::string(c.key) + " " + c.value.left(20).toStdString());
        std::optional<QString> reason = host::checkStringParameter(QString::fromUtf8(c.key), c.value);
        if (!c.reasonMentions) {
            // The streamed text is evaluated only when the check fails, so an empty reason is not
            // dereferenced.
            EXPECT_FALSE(reason.has_value()) << reason->toStdString();
            continue;
        }
        ASSERT_TRUE(reason.has_value());
        EXPECT_TRUE(reason->contains(QString::fromUtf8(c.reasonMentions))) << reason->toStdString();
        // The reason must fit on one line even when the refused value holds a line end, which is
        // why "jane\n" is reported as U+000A.
        EXPECT_FALSE(reason->contains(u'\n'));
    }
}

TEST(ParameterChecks, SuggestedShortNameIsLowerCaseAndPassesTheShortNameRule) {
    // Accented letters lose their accents and the space is dropped.
    EXPECT_EQ(host::suggestShortName(QString::fromUtf8("Jos\xc3\xa9 M\xc3\xbcller")), QStringLiteral("josemuller"));
    // Nothing is left of a name made of spaces, so there is no suggestion rather than an empty
    // one.
    EXPECT_EQ(host::suggestShortName(QStringLiteral("  ")), std::nullopt);
    const std::optional<QString> suggestion = host::suggestShortName(QStringLiteral("ANNE-MARIE O'NEIL"));
    ASSERT_TRUE(suggestion.has_value());
    // The hyphen is allowed in a short name and stays, while the space and the apostrophe are
    // dropped.
    EXPECT_EQ(*suggestion, u"anne-marieoneil");
    // Feeding the suggestion back through the check ties the two functions together: a character
    // newly barred from short names must also leave the suggestions.
    EXPECT_EQ(host::checkStringParameter(QStringLiteral("shortName"), *suggestion), std::nullopt);
}

}  // namespace
}  // namespace halverd
