/*
 * Shows the progress of large work as one terminal line that is redrawn in place. phase() starts a
 * line, update() redraws it at a limited rate, and finish() draws the last count and ends the
 * line. When the work is small or the output is no terminal, all three do nothing.
 */
#include "cli/ProgressLine.h"
#include "core/HostText.h"

#include <QElapsedTimer>

#include <unistd.h>

#include <memory>

namespace halverd {

namespace {
constexpr double kRedrawSeconds = 0.25;
}  // namespace

ProgressLine::ProgressLine(size_t total)
    : ProgressLine(
          stderr, total > kLargeWork && ::isatty(STDERR_FILENO) == 1,  // asked only where it matters
          [timer = std::make_shared<QElapsedTimer>()]() {
              // The timer starts at the first reading, and it is shared so that copies of the
              // clock count from the same start.
              if (!timer->isValid()) timer->start();
              return double(timer->nsecsElapsed()) / 1e9;
          },
          total) {}

ProgressLine::ProgressLine(std::FILE* out, bool isTerminal, Clock clock, size_t total)
    : out_(out), shown_(isTerminal && total > kLargeWork), clock_(std::move(clock)), total_(total) {}

void ProgressLine::phase(const QString& name, bool counted) {
    if (!shown_) return;
    if (open_) finish();
    phase_ = name;
    counted_ = counted;
    done_ = 0;
    phaseStart_ = lastDrawn_ = clock_();
    draw(0, phaseStart_);
}

void ProgressLine::update(size_t done) {
    if (!shown_) return;
    // Kept even when the redraw is skipped, so that finish() shows the latest count.
    done_ = done;
    const double now = clock_();
    if (now - lastDrawn_ < kRedrawSeconds) return;
    lastDrawn_ = now;
    draw(done, now);
}

void ProgressLine::finish() {
    if (!shown_ || !open_) return;
    draw(done_, clock_());
    std::fputc('\n', out_);
    std::fflush(out_);
    open_ = false;
    width_ = 0;
}

void ProgressLine::draw(size_t done, double now) {
    const qint64 total = qint64(total_);
    QString line = phase_ + QStringLiteral(": ") +
                   (counted_ ? host::plural("%2 of 1 item", "%2 of %1 items", total).arg(done)
                             : host::plural("1 item", "%1 items", total));
    const double seconds = now - phaseStart_;
    // The average since the phase began: 500 items after 2 seconds give 250 items/s. The first
    // draw has no elapsed time to divide by, so it shows no rate.
    if (counted_ && done > 0 && seconds > 0) line += host::text(" (%1 items/s)").arg(qint64(double(done) / seconds));
    const int width = int(line.size());
    // A carriage return erases nothing, so a line of 37 characters after one of 40 gets 3 spaces
    // to cover the old end.
    if (width < width_) line += QString(width_ - width, u' ');
    width_ = width;
    const QByteArray text = line.toLocal8Bit();
    std::fputc('\r', out_);
    std::fwrite(text.constData(), 1, size_t(text.size()), out_);
    std::fflush(out_);
    open_ = true;
}

}  // namespace halverd
