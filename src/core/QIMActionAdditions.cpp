// The product's shared action support: parameter reading, the input check, error objects made
// from localized texts, finding another action of the workflow, booleans as text, the activity
// log and usage traces. Every action has these operations and may replace them.
#include "core/Bundle.h"
#include "core/BundleAction.h"
#include "core/Workflow.h"
#include "core/DiagnosticMessages.h"
#include "core/NotificationCenter.h"

namespace halverd {

namespace {

constexpr char kRunDomain[] = "com.zelmor.halverd.action_run";
constexpr char kSignatureKey[] = "com.zelmor.message.signature";
constexpr char kResultKey[] = "com.zelmor.message.result";
constexpr char kDetailKeyPrefix[] = "com.zelmor.message.";
constexpr int kTraceLevel = 5;

// Gives a null QString when the action has no bundle, so callers need no check of their own; the
// error domain or trace signature is then empty.
QString bundleIdentifierOf(const BundleAction& action) {
    auto bundle = action.bundle();
    return bundle ? bundle->bundleIdentifier() : QString();
}

}  // namespace

// The description key is set only when a description is given; otherwise userInfo stays empty.
Error BundleAction::errorForCode(int64_t code, const std::optional<QString>& description) {
    Error error{bundleIdentifierOf(*this), code, {}};
    if (description) error.userInfo.set(QString::fromUtf16(kLocalizedDescriptionKey), *description);
    return error;
}

Error BundleAction::errorForKey(const QString& key, const SourceLocation& where) { return errorForKey(key, 0, where); }

Error BundleAction::errorForKey(const QString& key, int64_t usingCode, const SourceLocation& where) {
    // The this-> is needed: the local variable already hides the method's name inside its own
    // initializer.
    auto bundle = this->bundle();
    // Without a bundle there are no localized texts: the key stands for itself.
    QString text = bundle ? bundle->localizedStringForKey(key, QStringLiteral(""), QString()) : key;
    // The result "failure" makes sendTraceMessage() post the text to the activity log too, so
    // building an error also reports it. A caller that then passes the same text to
    // logActionFailureWithString() logs it twice.
    sendTraceMessage(text, getActionDetail(), QStringLiteral("failure"), where);
    return errorForCode(usingCode, text);
}

// Returns the first match in the workflow's order, which can be this action itself. The pointer
// carries no ownership, so it must not outlive the action.
BundleAction* BundleAction::findAction(const QString& identifier) {
    if (!workflow_) return nullptr;
    for (const auto& action : workflow_->actions()) {
        // The comparison is exact and case-sensitive, unlike the lowercased form that
        // actionDomainName() gives.
        if (action && action->bundle() && action->bundle()->bundleIdentifier() == identifier) return action.get();
    }
    return nullptr;
}

// Looks at the type alone: an empty array passes, and the elements are not examined.
bool BundleAction::isInputValid(const Value& input) { return input.isArray(); }

// A stored value comes back with whatever type it has, not converted to a string; the empty string
// stands in only for a missing key.
Value BundleAction::stringForParameter(const QString& key) {
    if (const Value* stored = parameters_.find(key)) return *stored;
    return Value(QStringLiteral(""));
}

void BundleAction::logString(const std::optional<QString>& text, bool withLinefeed) {
    if (!text) return;
    // QString::trimmed() removes exactly the platform's white space: the space separators, tab,
    // U+000A to U+000D, U+0085 and the line and paragraph separators.
    QString line = text->trimmed();
    if (line.isEmpty()) return;
    // Added after the trimming, so "  done\n\n" is posted as "done" with exactly one line feed.
    if (withLinefeed) line += u'\n';
    NotificationCenter::defaultCenter().post(QString::fromUtf16(kLogMessageNotification), this,
                                             Dictionary{{QString::fromUtf16(kLogMessageKey), line}});
}

void BundleAction::logActionFailureWithString(const QString& text, const SourceLocation& where) {
    sendTraceMessage(text, getActionDetail(), QStringLiteral("failure"), where);
}

void BundleAction::logActionSuccess(const SourceLocation& where) {
    sendTraceMessage(QStringLiteral(""), getActionDetail(), QStringLiteral("success"), where);
}

QString BundleAction::actionDomainName() { return bundleIdentifierOf(*this).toLower(); }

// With no details here, sendTraceMessage() skips its second message; an action that returns a
// dictionary, even an empty one, turns it on.
std::optional<Dictionary> BundleAction::getActionDetail() { return std::nullopt; }

void BundleAction::sendTraceMessage(const QString& text, const std::optional<Dictionary>& details,
                                    const QString& result, const SourceLocation& where) {
    auto service = DiagnosticMessages::shared();
    const QByteArray resultUtf8 = result.toUtf8();

    // Creating the domain or the message may give null, which drops this trace but not the steps
    // after it. The message is freed before the domain it was created in.
    if (DiagnosticDomain* domain = service->createDomain(kRunDomain)) {
        if (DiagnosticMessage* message = service->createMessage(domain)) {
            service->setValue(message, kSignatureKey, bundleIdentifierOf(*this).toUtf8());
            service->setValue(message, kResultKey, resultUtf8);
            service->log(message, kTraceLevel, text.toUtf8(), where);
            service->freeMessage(message);
        }
        service->freeDomain(domain);
    }

    // Details go out as a separate message under the action's own domain, with an empty text.
    if (details) {
        if (DiagnosticDomain* domain = service->createDomain(actionDomainName().toUtf8())) {
            if (DiagnosticMessage* message = service->createMessage(domain)) {
                service->setValue(message, kSignatureKey, "actionData");
                service->setValue(message, kResultKey, resultUtf8);
                for (const auto& [key, value] : *details) {
                    // Values without a string form are left out; for a key "count", the text is
                    // stored under "com.zelmor.message.count".
                    if (const std::optional<QString> s = value.string())
                        service->setValue(message, kDetailKeyPrefix + key.toUtf8(), s->toUtf8());
                }
                service->log(message, kTraceLevel, QByteArray(""), where);
                service->freeMessage(message);
            }
            service->freeDomain(domain);
        }
    }

    // Outside the blocks above, so a failure reaches the activity log even when no trace could be
    // made.
    if (result == u"failure") logString(text, true);
}

// Stores text, not a boolean: readers must compare with "YES" or "NO".
void BundleAction::setStringForBool(const Value& object, const QString& forKey, Dictionary& inDictionary) {
    inDictionary.set(forKey, Value(QString::fromLatin1(object.boolValue() ? "YES" : "NO")));
}

}  // namespace halverd
