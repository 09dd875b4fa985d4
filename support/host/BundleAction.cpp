/*
 * Supplies an action's default behaviour: parameters come from its definition, input passes
 * through unchanged, and observers hear of each key before and after it changes.
 */
#include "support/host/BundleAction.h"

#include "support/host/Workflow.h"

namespace halverd {

BundleAction::BundleAction() = default;
BundleAction::~BundleAction() = default;

bool BundleAction::initWithDefinition(const Dictionary& definition, bool /*fromArchive*/) {
    // Absent or non-dictionary parameters leave the present ones in place, and initialisation
    // still succeeds.
    if (const Dictionary* parameters = definition.value(u"parameters").dictionary())
        parameters_ = *parameters;
    return true;
}

QWidget* BundleAction::loadView(QWidget* /*parent*/) { return nullptr; }

void BundleAction::opened() {}
void BundleAction::closed() {}
void BundleAction::updateParameters() {}

Value BundleAction::runWithInput(const Value& input, Error* /*error*/) { return input; }

Value BundleAction::runWithInput(Value&& input, Error* error) {
    // The const reference selects the other overload; moving the input on would call this one
    // again without end.
    const Value& given = input;
    return runWithInput(given, error);
}

int BundleAction::addChangeObserver(ChangeObserver observer) {
    int token = nextObserverToken_++;
    observers_.emplace_back(token, std::move(observer));
    return token;
}

void BundleAction::removeChangeObserver(int token) {
    std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

// Observers get true here and false from didChangeValueForKey. One removed during the round is
// still called, since the copy holds it.
void BundleAction::willChangeValueForKey(const QString& key) {
    auto observers = observers_;  // an observer may remove itself
    for (auto& [token, observer] : observers) observer(key, true);
}

void BundleAction::didChangeValueForKey(const QString& key) {
    auto observers = observers_;
    for (auto& [token, observer] : observers) observer(key, false);
}

}  // namespace halverd
