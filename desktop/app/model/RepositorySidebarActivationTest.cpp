// Activating right-sidebar tabs: the log tracking stops when its tab is left and starts
// again on return, views go into their tab items once, editor sidebars restack.
#include "desktop/app/model/RepositorySidebarActivation.h"

#include <gtest/gtest.h>

#include "desktop/app/model/RepositoryWindowLayout.h"

namespace kavrell {
namespace {

using Step = SidebarActivationStep;
using Steps = std::vector<Step>;

TEST(RepositorySidebarActivationTest, StepsPerTagInOrder) {
  RepositorySidebarActivation activation;
  struct Case {
    int tag;
    Steps steps;
  };
  const Case sequence[] = {
      {kRightSidebarInfoTag, {Step::InstallInfoView}},
      {kRightSidebarInfoTag, {}},  // already active: nothing
      {kRightSidebarLogTag, {Step::InstallLogView, Step::StartLogTracking, Step::FitLogColumns}},
      {kRightSidebarActionsTag, {Step::StopLogTracking, Step::RestackActions}},
      {kRightSidebarStacksTag, {Step::RestackStacks}},
      {kRightSidebarStacksTag, {}},
      // Back to the log: tracking starts again, the view is already in its tab.
      {kRightSidebarLogTag, {Step::StartLogTracking, Step::FitLogColumns}},
      {kRightSidebarScheduleTag, {Step::StopLogTracking, Step::InstallScheduleView}},
      {kRightSidebarInfoTag, {}},
      {kRightSidebarActionsTag, {Step::RestackActions}},
      {0, {}},
      {kRightSidebarScheduleTag, {}},
  };
  for (const auto& c : sequence) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(activation.activateRightSidebarTag(c.tag), c.steps);
    EXPECT_EQ(activation.activeRightSidebarIndex(), c.tag);
  }
  activation.activateLeftSidebarTag(kLeftSidebarCalendarTag);
  EXPECT_EQ(activation.activeLeftSidebarIndex(), kLeftSidebarCalendarTag);
}

TEST(RepositorySidebarActivationTest, LeavingTheLogForHiddenStopsTracking) {
  RepositorySidebarActivation activation;
  activation.activateRightSidebarTag(kRightSidebarLogTag);
  EXPECT_EQ(activation.activateRightSidebarTag(0), Steps{Step::StopLogTracking});
}

}  // namespace
}  // namespace kavrell
