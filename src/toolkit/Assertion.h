#pragma once
// Reports of a broken internal rule. A report names the method, the object, the source file and
// line, and a description; it goes to standard error and the program aborts. Tests install a
// handler that throws or records instead, so that the report can be checked. A report never
// returns to the code that made it.

#include <QString>

#include <functional>
#include <stdexcept>

namespace halverd {

struct AssertionReport {
    QString method;
    const void* object = nullptr;
    QString file;
    int line = 0;
    QString description;
};

// What a test's handler may throw: carries the report.
class AssertionFailure : public std::runtime_error {
public:
    explicit AssertionFailure(AssertionReport report)
        : std::runtime_error(report.description.toStdString()), report_(std::move(report)) {}
    const AssertionReport& report() const { return report_; }

private:
    AssertionReport report_;
};

using AssertionHandler = std::function<void(const AssertionReport&)>;

// Reports a broken rule. With a handler installed the handler runs first; if it returns, the
// report is printed and the program aborts all the same.
[[noreturn]] void handleAssertionFailure(const char* method, const void* object, const char* file, int line,
                                         const QString& description);

// Installs a handler (none restores printing and aborting); answers the one before.
AssertionHandler setAssertionHandler(AssertionHandler handler);

// Tests: a handler that throws AssertionFailure with the report.
void throwAssertionFailures();

}  // namespace halverd

// Checks a condition; on failure reports it against `object` with the description.
#define HALVERD_ASSERT(condition, object, description)                                                              \
    do {                                                                                                            \
        if (!(condition)) ::halverd::handleAssertionFailure(__func__, (object), __FILE__, __LINE__, (description)); \
    } while (0)
