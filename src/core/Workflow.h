#pragma once
// A workflow: its actions in order. The document that stores a workflow is WorkflowDocument.

#include <memory>
#include <vector>

namespace halverd {

class BundleAction;

class Workflow {
public:
    Workflow() = default;
    // The actions outlive their workflow without a dangling back-reference.
    ~Workflow() { removeAllActions(); }
    Workflow(const Workflow&) = delete;
    Workflow& operator=(const Workflow&) = delete;

    const std::vector<std::shared_ptr<BundleAction>>& actions() const { return actions_; }
    // Appends the action and makes this its workflow.
    void addAction(std::shared_ptr<BundleAction> action);
    void removeAllActions();

private:
    std::vector<std::shared_ptr<BundleAction>> actions_;
};

}  // namespace halverd
