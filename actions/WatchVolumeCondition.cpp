/*
 * Polls for missing items or a missing archive and reports when they turn up. Starting sets up a
 * repeating timer and a disk observer that only moves that timer forward; its firing calls
 * checkTime, which asks the subclass's test, and stopping drops both.
 */
#include "actions/WatchVolumeCondition.h"

#include "actions/ActionConditionHooks.h"
#include "foundation/WBPath.h"

namespace kavrell {

namespace {

PlistDate nowPlus(std::chrono::milliseconds delay) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay);
}

}  // namespace

void WatchVolumeCondition::checkTime() {
  if (!test()) fireConditionDidChange();
}

void WatchVolumeCondition::startMonitoringCondition() {
  std::weak_ptr<ActionCondition> weakSelf = weak_from_this();
  // The weak reference lets a firing after the condition is gone do nothing, and keeps the timer
  // from holding its owner alive.
  periodicCheckTimer_ = ActionConditionTimer::make(nowPlus(kCheckInterval), kCheckInterval, [weakSelf] {
    if (auto self = std::static_pointer_cast<WatchVolumeCondition>(weakSelf.lock())) self->checkTime();
  });
  diskAppeared_.observe(kDiskAppearedNotification, [this](const Notification&) {
    if (periodicCheckTimer_) periodicCheckTimer_->setNextFireDate(nowPlus(kDiskAppearedDelay));
  });
  if (const auto& start = actionConditionHooks().startVolumeWatcher) start();
}

void WatchVolumeCondition::stopMonitoringCondition() {
  diskAppeared_.reset();
  periodicCheckTimer_.reset();
}

bool SourceCondition::test() const {
  ActionConditionInfoRef info = actionInfo();
  if (!info) return false;
  std::optional<std::vector<std::string>> items = info->captureItemPaths();
  // No list and an empty list both mean that the condition does not apply.
  if (!items || items->empty()) return false;
  // One existing item is enough: with two paths and only the second present, the first pass
  // already returns false.
  for (auto item = items->rbegin(); item != items->rend(); ++item) {
    if (WBPath::pathWithPath(*item)->exists()) return false;
  }
  return true;
}

bool RepositoryCondition::test() const {
  ActionConditionInfoRef info = actionInfo();
  if (!info) return false;
  RepositoryReference::Ref reference = info->repositoryReference();
  return !reference || !reference->valid();
}

}  // namespace kavrell
