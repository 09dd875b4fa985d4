/*
 * Turns a failed check into a report, hands it to the single process-wide handler, then prints it
 * and aborts unless the handler threw.
 */
#include "toolkit/Assertion.h"

#include "core/PrintableText.h"

#include <cstdlib>

namespace halverd {

namespace {
AssertionHandler& handler() {
    static AssertionHandler h;
    return h;
}
}  // namespace

void handleAssertionFailure(const char* method, const void* object, const char* file, int line,
                            const QString& description) {
    AssertionReport report{QString::fromUtf8(method ? method : ""), object, QString::fromUtf8(file ? file : ""), line,
                           description};
    // An empty handler is skipped, since calling an empty std::function throws. A handler that
    // throws leaves here, so neither the printing nor the abort below happens.
    if (handler()) handler()(report);
    // One arg() call fills all five places together, so a "%1" inside the description stays as it
    // is.
    printErrorLine(QStringLiteral("*** Assertion failure in %1, object 0x%2, %3:%4: %5")
                       .arg(report.method, QString::number(quintptr(object), 16), report.file, QString::number(line),
                            description));
    std::abort();
}

AssertionHandler setAssertionHandler(AssertionHandler h) {
    AssertionHandler previous = std::move(handler());
    handler() = std::move(h);
    return previous;
}

void throwAssertionFailures() {
    setAssertionHandler([](const AssertionReport& report) { throw AssertionFailure(report); });
}

}  // namespace halverd
