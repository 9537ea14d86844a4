// WatchVolumeCondition and its kinds: conditions about items on volumes that may come
// and go: the action's capture items (SourceCondition: tags 1 and 2) and its archive
// (RepositoryCondition: tags 3 and 4). While watching they test again every 90 seconds,
// and 1.5 seconds after the volume watcher reports a disk, and announce a change once
// the missing items or archive have appeared.
#pragma once

#include <chrono>
#include <memory>

#include "actions/ActionCondition.h"
#include "actions/ActionConditionTimer.h"
#include "actions/ScopedNotificationObserver.h"

namespace kavrell {

class WatchVolumeCondition : public ActionCondition {
 public:
  static constexpr const char* kClassName = "WatchVolumeCondition";
  static constexpr const char* kDiskAppearedNotification = "DiskAppearedNotification";
  static constexpr std::chrono::milliseconds kCheckInterval{90000};
  static constexpr std::chrono::milliseconds kDiskAppearedDelay{1500};

  // Tests again; announces a change when the condition no longer applies.
  void checkTime();

 protected:
  void startMonitoringCondition() override;
  void stopMonitoringCondition() override;

 private:
  std::unique_ptr<ActionConditionTimer> periodicCheckTimer_;
  ScopedNotificationObserver diskAppeared_;
};

// Applies when the action's capture verb has items and none of them exists.
class SourceCondition : public WatchVolumeCondition {
 public:
  static constexpr const char* kClassName = "SourceCondition";
  bool test() const override;
};

class CancelSourceCondition : public SourceCondition {
 public:
  static constexpr const char* kClassName = "CancelSourceCondition";
  std::string className() const override { return kClassName; }
  std::set<int> mutuallyExclusiveTags() const override { return {2}; }
  std::string description() const override { return "Ignore if no capture items"; }
  unsigned behavior() const override { return kCancelBehavior; }
};

class HoldSourceCondition : public SourceCondition {
 public:
  static constexpr const char* kClassName = "HoldSourceCondition";
  std::string className() const override { return kClassName; }
  std::set<int> mutuallyExclusiveTags() const override { return {1}; }
  std::string description() const override { return "Hold while no capture items"; }
  std::string waitDescription() const override { return "capture items"; }
  unsigned behavior() const override { return kHoldBehavior; }
};

// Applies when the action's archive cannot be found.
class RepositoryCondition : public WatchVolumeCondition {
 public:
  static constexpr const char* kClassName = "RepositoryCondition";
  bool test() const override;
};

class CancelRepositoryCondition : public RepositoryCondition {
 public:
  static constexpr const char* kClassName = "CancelRepositoryCondition";
  std::string className() const override { return kClassName; }
  std::set<int> mutuallyExclusiveTags() const override { return {4}; }
  std::string description() const override { return "Ignore if no archive"; }
  unsigned behavior() const override { return kCancelBehavior; }
};

class HoldRepositoryCondition : public RepositoryCondition {
 public:
  static constexpr const char* kClassName = "HoldRepositoryCondition";
  std::string className() const override { return kClassName; }
  std::set<int> mutuallyExclusiveTags() const override { return {3}; }
  std::string description() const override { return "Hold while no archive"; }
  std::string waitDescription() const override { return "archive"; }
  unsigned behavior() const override { return kHoldBehavior; }
};

}  // namespace kavrell
