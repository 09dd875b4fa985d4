/*
 * Draws progress lines into a temporary file and compares the whole text, carriage returns
 * included. The time is a number that the tests set by hand, so rates and pauses between drawings
 * are exact. A line takes a phase, its updates and a finish, after which another phase may begin.
 */
#include "cli/ProgressLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace halverd;

namespace {

// A progress line drawn into a temporary file, on a clock moved by hand.
struct Drawn {
    std::FILE* file = std::tmpfile();
    double now = 0;
    // The clock holds a pointer to this object, which must therefore outlive the line that uses
    // it.
    ProgressLine::Clock clock() {
        return [this] { return now; };
    }
    std::string text() {
        std::fflush(file);
        std::string s;
        std::rewind(file);
        for (int c; (c = std::fgetc(file)) != EOF;) s += char(c);
        return s;
    }
    ~Drawn() { std::fclose(file); }
};

}  // namespace

TEST(ProgressLine, ShowsOnlyOnATerminalAndForLargeWork) {
    // Work of exactly kLargeWork items is not yet large; the total must exceed it.
    for (const auto& [terminal, total] :
         {std::pair{false, size_t(1000000)}, std::pair{true, ProgressLine::kLargeWork}}) {
        Drawn out;
        ProgressLine line(out.file, terminal, out.clock(), total);
        EXPECT_FALSE(line.shown());
        line.phase("writing", true);
        out.now = 10;
        line.update(total);
        line.finish();
        EXPECT_EQ(out.text(), "");
    }
}

TEST(ProgressLine, RewritesItsLineInPlaceWithTheRateAFewTimesASecond) {
    Drawn out;
    ProgressLine line(out.file, true, out.clock(), 100000);
    ASSERT_TRUE(line.shown());
    line.phase("running com.example.Action", false);
    line.finish();
    out.now = 1;
    line.phase("writing", true);
    out.now = 1.1;
    line.update(1000);  // too soon to draw again
    out.now = 1.5;
    // The phase began at 1, so 20000 items in 0.5 s make 40000 items/s; at 3, 100000 in 2 s make
    // 50000.
    line.update(20000);
    out.now = 3;
    line.update(100000);
    line.finish();
    line.finish();  // once ended, the line stays ended
    EXPECT_EQ(out.text(),
              "\rrunning com.example.Action: 100000 items"
              "\rrunning com.example.Action: 100000 items\n"
              "\rwriting: 0 of 100000 items"
              "\rwriting: 20000 of 100000 items (40000 items/s)"
              "\rwriting: 100000 of 100000 items (50000 items/s)"
              "\rwriting: 100000 of 100000 items (50000 items/s)\n");
}
