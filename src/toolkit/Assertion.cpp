#include "toolkit/Assertion.h"

#include <cstdio>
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
    if (handler()) handler()(report);
    std::fprintf(stderr, "*** Assertion failure in %s, object %p, %s:%d: %s\n", qPrintable(report.method), object,
                 qPrintable(report.file), line, qPrintable(description));
    std::fflush(stderr);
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
