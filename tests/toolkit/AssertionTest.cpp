// Reports of a broken internal rule: printed with their method, object, place and description,
// then the program stops; a test's handler sees the report instead.
#include "toolkit/Assertion.h"

#include <gtest/gtest.h>

namespace halverd {
namespace {

TEST(Assertion, HandlerReceivesTheWholeReport) {
    throwAssertionFailures();
    int object = 0;
    try {
        handleAssertionFailure("flashItem", &object, "UserPicturePickerController.cpp", 336,
                               QStringLiteral("Can't flash while fading!"));
        FAIL() << "the report returned";
    } catch (const AssertionFailure& failure) {
        EXPECT_EQ(failure.report().method, u"flashItem");
        EXPECT_EQ(failure.report().object, &object);
        EXPECT_EQ(failure.report().file, u"UserPicturePickerController.cpp");
        EXPECT_EQ(failure.report().line, 336);
        EXPECT_EQ(failure.report().description, u"Can't flash while fading!");
    }
    EXPECT_THROW(HALVERD_ASSERT(1 + 1 == 3, &object, QStringLiteral("arithmetic")), AssertionFailure);
    EXPECT_NO_THROW(HALVERD_ASSERT(1 + 1 == 2, &object, QStringLiteral("arithmetic")));
    setAssertionHandler(nullptr);
}

TEST(AssertionDeathTest, WithoutHandlerTheReportGoesToStandardErrorAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        handleAssertionFailure("flashItem", nullptr, "Controller.cpp", 12, QStringLiteral("Can't flash while fading!")),
        "flashItem.*Controller.cpp:12: Can't flash while fading!");
    // A handler that returns does not stop the abort either.
    EXPECT_DEATH(
        {
            setAssertionHandler([](const AssertionReport&) {});
            handleAssertionFailure("m", nullptr, "f.cpp", 1, QStringLiteral("still stops"));
        },
        "still stops");
}

}  // namespace
}  // namespace halverd
