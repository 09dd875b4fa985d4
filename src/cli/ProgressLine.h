#pragma once
// A line on standard error that tells how far long work has come: the items done, of how many, and
// the rate, rewritten in place ("\r") a few times a second. It shows only on a terminal and only
// for large work; a pipeline's log gets nothing from it.

#include <QString>

#include <cstddef>
#include <cstdio>
#include <functional>

namespace halverd {

class ProgressLine {
public:
    // Seconds on a clock that never goes back.
    using Clock = std::function<double()>;
    // Work of more items than this shows a line.
    static constexpr size_t kLargeWork = 5000;

    // For standard error, with its own terminal test and a steady clock.
    explicit ProgressLine(size_t total);
    ProgressLine(std::FILE* out, bool isTerminal, Clock clock, size_t total);

    bool shown() const { return shown_; }
    // What is being done ("running ACTION", "writing"), shown at once; a counted phase shows the
    // items done of all and the rate, another the number of items.
    void phase(const QString& name, bool counted);
    // Items done of the phase; the line is rewritten when a quarter second has passed.
    void update(size_t done);
    // Shows the last count and ends the line.
    void finish();

private:
    void draw(size_t done, double now);

    std::FILE* out_;
    bool shown_;
    Clock clock_;
    size_t total_;
    QString phase_;
    bool counted_ = false;
    double phaseStart_ = 0;
    double lastDrawn_ = 0;
    size_t done_ = 0;
    int width_ = 0;  // of the line last drawn, to blank what a shorter one leaves
    bool open_ = false;
};

}  // namespace halverd
