/*
 * Checks the link between a workflow and its actions: adding sets it and keeps the order of
 * adding, and the workflow's destruction clears it in actions that others still hold.
 */
#include "core/BundleAction.h"
#include "core/Workflow.h"

#include <gtest/gtest.h>

using namespace halverd;

TEST(Workflow, ActionsKnowTheirWorkflowOnlyWhileItLasts) {
    auto first = std::make_shared<BundleAction>();
    auto second = std::make_shared<BundleAction>();
    {
        Workflow workflow;
        workflow.addAction(first);
        workflow.addAction(second);
        EXPECT_EQ(first->workflow(), &workflow);
        EXPECT_EQ(workflow.actions().size(), 2u);
        EXPECT_EQ(workflow.actions()[1], second);
    }
    EXPECT_EQ(first->workflow(), nullptr);
    EXPECT_EQ(second->workflow(), nullptr);
}
