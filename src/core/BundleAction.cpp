/*
 * Supplies the behaviour an action has when it overrides nothing: it keeps the parameters it was
 * given, shows no form, hands its input on and adds nothing to an export. A concrete action
 * replaces the steps it needs, and the host calls them through the same virtual methods. The
 * change notifications are the one part with state of their own: a write of a parameter is
 * bracketed by the will and did calls, which tell the registered observers in the order they were
 * added.
 */
#include "core/BundleAction.h"

#include "core/Workflow.h"
#include "core/CharacterSet.h"
#include "core/PropertyList.h"
#include "core/HostText.h"

namespace halverd {

BundleAction::BundleAction() = default;
BundleAction::~BundleAction() = default;

bool BundleAction::initWithDefinition(const Dictionary& definition, bool /*fromArchive*/) {
    const Value parameters = definition.value(u"parameters");
    // A definition whose "parameters" is missing or no dictionary leaves parameters_ as it was,
    // and the action still counts as made.
    if (const Dictionary* given = parameters.dictionary()) parameters_ = *given;
    return true;
}

FormHandle* BundleAction::loadView(FormHandle* /*parent*/) { return nullptr; }

void BundleAction::opened() {}
void BundleAction::closed() {}
void BundleAction::updateParameters() {}

// A control character other than a tab or a line end, which an XML document cannot hold: the
// workflow and the run's items would then be read by no standard XML reader.
std::optional<QString> BundleAction::acceptParameterValue(const QString& /*key*/, Value& value) {
    const std::optional<QString> text = value.string();
    if (!text) return std::nullopt;
    const std::optional<qsizetype> i = firstCharacterXmlCannotHold(*text);
    if (!i) return std::nullopt;
    // The index found counts from 0 and the message from 1, so a bad first character is reported
    // at position 1.
    return host::text(
               "%1 (at position %2) cannot be kept in an XML document; only tabs and line ends "
               "may stand among the control characters")
        .arg(describeCharacterAt(*text, *i), QString::number(*i + 1));
}

void BundleAction::parametersSetOutsideForm(const QStringList& /*keys*/) {}

std::optional<BundleAction::ParameterChoices> BundleAction::choicesForParameter(const QString& /*key*/) {
    return std::nullopt;
}

Value BundleAction::runWithInput(const Value& input, Error* /*error*/) { return input; }

Value BundleAction::runWithInput(Value&& input, Error* error) {
    // The const reference selects the overload above. Passing the input on as an rvalue would
    // select this one again and never end.
    const Value& given = input;
    return runWithInput(given, error);
}

int BundleAction::addChangeObserver(ChangeObserver observer) {
    // Tokens count up and are not given out again, so removing with an old token cannot hit a
    // later observer.
    int token = nextObserverToken_++;
    observers_.emplace_back(token, std::move(observer));
    return token;
}

void BundleAction::removeChangeObserver(int token) {
    std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void BundleAction::willChangeValueForKey(const QString& key) {
    auto observers = observers_;  // an observer may remove itself
    for (auto& [token, observer] : observers) observer(key, true);
}

void BundleAction::didChangeValueForKey(const QString& key) {
    // As above, the round runs over a copy: an observer added or removed meanwhile takes effect
    // with the next notification.
    auto observers = observers_;
    for (auto& [token, observer] : observers) observer(key, false);
}

Expected<std::optional<Dictionary>> BundleAction::accountForExport() { return std::optional<Dictionary>(); }

Expected<void> BundleAction::contributeToExport(Dictionary&, bool) { return {}; }

}  // namespace halverd
