// Shared action support. (Placeholder bodies; the real ones follow.)
#include "support/host/BundleAction.h"

namespace halverd {

Error BundleAction::errorForCode(int64_t code, const std::optional<QString>&) { return Error{{}, code, {}}; }
// Passes through the two-argument overload with code 0 and ends in errorForCode; the key itself
// does not reach the error.
Error BundleAction::errorForKey(const QString& key) { return errorForKey(key, 0); }
Error BundleAction::errorForKey(const QString&, int64_t code) { return errorForCode(code, std::nullopt); }
BundleAction* BundleAction::findAction(const QString&) { return nullptr; }
// Only the outer type is tested, so the kinds of the elements do not matter.
bool BundleAction::isInputValid(const Value& input) { return input.isArray(); }
// A missing parameter becomes empty text, so callers need no test for none. A stored value that is
// not text comes back unchanged, not converted.
Value BundleAction::stringForParameter(const QString& key) {
    Value v = parameters_.value(key);
    return v.isNone() ? Value(QStringLiteral("")) : v;
}
void BundleAction::logString(const std::optional<QString>&, bool) {}
void BundleAction::logActionFailureWithString(const QString&) {}
void BundleAction::logActionSuccess() {}
QString BundleAction::actionDomainName() { return {}; }
std::optional<Dictionary> BundleAction::getActionDetail() { return std::nullopt; }
void BundleAction::sendTraceMessage(const QString&, const std::optional<Dictionary>&, const QString&) {}
void BundleAction::setStringForBool(const Value&, const QString&, Dictionary&) {}

}  // namespace halverd
