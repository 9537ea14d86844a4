// RepositorySidebarActivation: which sidebar tabs the archive window last activated, and
// what activating a right-sidebar tab asks of the window: stop the log tracking when the
// log tab is left, put a tab's view into its tab item the first time, ask the actions
// or stacks sidebar to restack its editor headers, start the log tracking and fit the
// log outline's columns. The window carries out the steps in order.
// Threads: main thread only.
#pragma once

#include <set>
#include <vector>

namespace kavrell {

enum class SidebarActivationStep {
  StopLogTracking,
  InstallInfoView,      // into tab item 0
  RestackActions,
  RestackStacks,
  InstallScheduleView,  // into tab item 3
  InstallLogView,       // into tab item 4
  StartLogTracking,
  FitLogColumns,        // queued on the main queue by the window
};

class RepositorySidebarActivation {
 public:
  int activeLeftSidebarIndex() const { return activeLeft_; }
  int activeRightSidebarIndex() const { return activeRight_; }

  void activateLeftSidebarTag(int tag) { activeLeft_ = tag; }
  // The steps for activating the tag; none when it is already the active one.
  std::vector<SidebarActivationStep> activateRightSidebarTag(int tag);

 private:
  // A tab's view goes into its tab item once; later activations find it there.
  void installOnce(int tag, SidebarActivationStep step, std::vector<SidebarActivationStep>& steps);

  int activeLeft_ = 0;
  int activeRight_ = 0;
  std::set<int> installed_;
};

}  // namespace kavrell
