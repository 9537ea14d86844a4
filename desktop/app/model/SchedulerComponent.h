// The client's side of the scheduler: its rows of the component table, the schedule
// hold from the application menu (tags 1800-1899) and the check that the scheduler runs
// where an action needs it.
//
// SchedulerComponent reaches the running scheduler through a connection speaking
// VarnixScheduling (the process's shared scheduler connection unless given). Calls to a
// scheduler that does not answer are lost or answer nothing; none raises. Menu actions
// and validation run on the main thread; queryHoldTime may run on any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/InstallComponent.h"

namespace kavrell {

class ComponentInstaller;
class KLConnection;

// The scheduler rows, in order: the kick-start daemon (uninstall only unless the
// scheduler runs in the background), the legacy agent when its unit is still installed
// (uninstall only), the other form of the scheduler when it is installed (uninstall
// only, its twin the chosen one), then the chosen form. Each scheduler form runs
// kavrell-scheduler from schedulerFolder where it lies.
std::vector<InstallComponentRef> schedulerComponentRows(const std::string& schedulerFolder,
                                                        const std::string& kickStartFolder, bool background);

class SchedulerComponent {
 public:
  static constexpr int kHoldDialogTag = 1800;
  static constexpr int kFirstHoldTag = 1801;
  static constexpr int kLastHoldTag = 1898;
  static constexpr int kResumeTag = 1899;
  static constexpr double kHoldStep = 1800;

  explicit SchedulerComponent(std::shared_ptr<KLConnection> connection = nullptr);

  // Seconds since the reference date (2001-01-01 UTC); the system clock unless set.
  void setClock(std::function<double()> clock) { clock_ = std::move(clock); }
  // Runs the hold-until dialog (tag 1800).
  void setHoldDialog(std::function<void()> dialog) { holdDialog_ = std::move(dialog); }

  // Until when a hold tag holds the schedules at now: now rounded to the nearest minute
  // plus 30 minutes per step above 1800; none for other tags.
  static std::optional<double> holdTimeForTag(int tag, double now);
  // Menu actions; a sender without a tag holds nothing.
  void holdSchedules(std::optional<int> tag);
  void resumeSchedules();
  // Whether a hold menu item is enabled while the schedules are held until holdDate
  // (none: not held). Other tags are enabled.
  static bool validateHoldItem(int tag, std::optional<double> holdDate);

  // The scheduler's hold time (0 when none); none when the scheduler does not answer.
  std::optional<double> queryHoldTime();
  bool connected() const;

 private:
  void sendHoldTime(double time);

  std::shared_ptr<KLConnection> connection_;
  std::function<double()> clock_;
  std::function<void()> holdDialog_;
};

// Before an action relies on the scheduler (main thread): warns when the chosen
// scheduler does not verify ("Scheduler not responding"), else, when the action needs
// the background scheduler and it is not chosen, offers to install it. Answers whether
// the scheduler verified.
bool checkSchedulerInstallNeedsDaemon(bool needsBackground, ComponentInstaller& installer);

}  // namespace kavrell
