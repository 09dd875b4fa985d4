#include "core/Workflow.h"

#include "core/BundleAction.h"

namespace halverd {

void Workflow::addAction(std::shared_ptr<BundleAction> action) {
    action->setWorkflow(this);
    actions_.push_back(std::move(action));
}

void Workflow::removeAllActions() {
    for (auto& action : actions_) action->setWorkflow(nullptr);
    actions_.clear();
}

}  // namespace halverd
