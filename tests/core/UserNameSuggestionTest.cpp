// The short name suggested for a full name.
#include "core/UserNameSuggestion.h"

#include "actions/AddUser/form/QIMFormatter.h"

#include <gtest/gtest.h>

namespace halverd {
namespace {

TEST(UserNameSuggestion, WhatAUserWouldExpect) {
    struct Case {
        const char* fullName;
        // No value means that no name can be suggested, as for blank text or text without any
        // letter or digit.
        std::optional<QString> shortName;
    };
    // The last name has 47 letters once its spaces are gone and is cut to 32, which ends it after
    // "steinha".
    const Case cases[] = {
        {"José Müller", QStringLiteral("josemuller")},
        {"Łukasz Żółć", QStringLiteral("lukaszzolc")},
        {"王小明", QStringLiteral("wangxiaoming")},
        {"Anne-Marie O'Neil", QStringLiteral("anne-marieoneil")},
        {"Иван Петров", QStringLiteral("ivanpetrov")},
        {"Σωκράτης", QStringLiteral("sokrates")},
        {"Jörg Straße", QStringLiteral("jorgstrasse")},
        {"_build bot", QStringLiteral("_buildbot")},
        {"Agent 007", QStringLiteral("agent007")},
        {"  ", std::nullopt},
        {"", std::nullopt},
        {"!!! ???", std::nullopt},
        {"007 Agent", std::nullopt},  // must start with a letter or "_"
        {"-rf everything", std::nullopt},
        {"Hubert Blaine Wolfeschlegelsteinhausenbergerdorff", QStringLiteral("hubertblainewolfeschlegelsteinha")},
    };
    auto formatter = QIMFormatter::unixNameFormatter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fullName);
        // The table holds UTF-8 literals, so they are decoded explicitly before accents and other
        // scripts can be turned into ASCII letters.
        std::optional<QString> suggestion = suggestUnixNameUsingString(QString::fromUtf8(c.fullName));
        EXPECT_EQ(suggestion, c.shortName);
        if (suggestion) {
            // The limit is checked in UTF-8 bytes, not in QChars.
            EXPECT_LE(suggestion->toUtf8().size(), kMaxUnixNameLength);
            // The formatter for Unix names must accept what is suggested, so a change to either
            // set of rules that parts them shows up here.
            EXPECT_TRUE(formatter->isPartialStringValid(*suggestion, nullptr, nullptr));
        }
    }
}

}  // namespace
}  // namespace halverd
