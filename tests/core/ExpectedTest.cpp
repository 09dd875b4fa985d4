// HALVERD_TRY: yields the value of a result, or hands its fault to the caller at once.
#include "core/Expected.h"

#include "support/QtPrinting.h"

#include <gtest/gtest.h>

#include <memory>

namespace halverd {
namespace {

Expected<int> number(bool ok) {
    if (!ok) return Fault{QStringLiteral("no number")};
    return 41;
}

Expected<std::unique_ptr<int>> box(bool ok) {
    if (!ok) return Fault{QStringLiteral("no box")};
    return std::make_unique<int>(7);
}

// A step of another result type: each TRY either goes on with the value or returns the fault.
Expected<QString> describe(bool first, bool second, int& steps) {
    const int n = HALVERD_TRY(number(first));
    ++steps;
    std::unique_ptr<int> b = HALVERD_TRY(box(second));  // a value that can only be moved
    ++steps;
    return QString::number(n + *b);
}

Expected<void> check(bool ok) {
    if (!ok) return Fault{QStringLiteral("check failed")};
    return {};
}

Expected<int> checkedNumber(bool ok, int& steps) {
    HALVERD_TRY(check(ok));  // a result without a value, as a statement
    ++steps;
    return 1;
}

TEST(ExpectedTest, TryYieldsTheValueOrReturnsTheFault) {
    struct Case {
        bool first, second;
        Expected<QString> expected;
        int steps;
    };
    const Case cases[] = {
        {true, true, QStringLiteral("48"), 2},
        {false, true, Fault{QStringLiteral("no number")}, 0},
        {true, false, Fault{QStringLiteral("no box")}, 1},
    };
    for (const Case& c : cases) {
        int steps = 0;
        EXPECT_EQ(describe(c.first, c.second, steps), c.expected);
        EXPECT_EQ(steps, c.steps);
    }
}

TEST(ExpectedTest, TryOfAResultWithoutAValueIsAStatement) {
    int steps = 0;
    EXPECT_EQ(checkedNumber(true, steps), Expected<int>(1));
    EXPECT_EQ(steps, 1);
    const Expected<int> failed = checkedNumber(false, steps);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.faultText(), QStringLiteral("check failed"));
    EXPECT_EQ(steps, 1);
}

Expected<int> lengthOf(const Expected<QString>& named) { return int(HALVERD_TRY(named).size()); }

TEST(ExpectedTest, TryCopiesOutOfANamedResult) {
    Expected<QString> named = QStringLiteral("kept");
    EXPECT_EQ(lengthOf(named), Expected<int>(4));
    EXPECT_EQ(named.value(), QStringLiteral("kept"));
    EXPECT_EQ(lengthOf(Fault{QStringLiteral("none")}).faultText(), QStringLiteral("none"));
}

}  // namespace
}  // namespace halverd
