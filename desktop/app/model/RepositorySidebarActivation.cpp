/*
 * Works out, as an ordered list, what the window must do when a right-sidebar tab is activated.
 * The active tab and the installed views are recorded as soon as the list is made, so a caller
 * that drops a step will not be given it again by repeating the call.
 */
#include "desktop/app/model/RepositorySidebarActivation.h"

#include "desktop/app/model/RepositoryWindowLayout.h"

namespace kavrell {

std::vector<SidebarActivationStep> RepositorySidebarActivation::activateRightSidebarTag(int tag) {
  std::vector<SidebarActivationStep> steps;
  if (tag == activeRight_) return steps;
  // This must come before activeRight_ is overwritten, as it asks about the tab being left.
  if (activeRight_ == kRightSidebarLogTag) steps.push_back(SidebarActivationStep::StopLogTracking);
  activeRight_ = tag;
  switch (tag) {
    case kRightSidebarInfoTag:
      installOnce(tag, SidebarActivationStep::InstallInfoView, steps);
      break;
    case kRightSidebarActionsTag:
      steps.push_back(SidebarActivationStep::RestackActions);
      break;
    case kRightSidebarStacksTag:
      steps.push_back(SidebarActivationStep::RestackStacks);
      break;
    case kRightSidebarScheduleTag:
      installOnce(tag, SidebarActivationStep::InstallScheduleView, steps);
      break;
    case kRightSidebarLogTag:
      installOnce(tag, SidebarActivationStep::InstallLogView, steps);
      steps.push_back(SidebarActivationStep::StartLogTracking);
      steps.push_back(SidebarActivationStep::FitLogColumns);
      break;
    default:
      break;
  }
  return steps;
}

void RepositorySidebarActivation::installOnce(int tag, SidebarActivationStep step,
                                              std::vector<SidebarActivationStep>& steps) {
  // insert() reports true only for a tag not yet in the set.
  if (installed_.insert(tag).second) steps.push_back(step);
}

}  // namespace kavrell
