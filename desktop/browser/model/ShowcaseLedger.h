// ShowcaseLedger: the process-wide account of the preview copies that count against the
// cache limit: the disposable items, oldest first, and their total weight. When a
// growing total passes the limit it last computed, a trim check runs 3 seconds later on
// the main queue: it computes the limit again and lets go of the oldest items until the
// rest fit, handing them to the default global queue, where an item that nothing else
// holds goes and deletes its copy. When the client quits the list is emptied, so the
// copies nothing else holds go with it.
//
// One shared ledger serves every window's cache; tests make their own with a scheduler
// they run by hand. The list holds its items strongly.
//
// Threads: the main thread (callers and the trim check); a lock keeps the state sound
// should another thread ask.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

class ShowcaseItem;

class ShowcaseLedger : public std::enable_shared_from_this<ShowcaseLedger> {
 public:
  static constexpr std::chrono::seconds kTrimDelay{3};
  // The cache limit in bytes, computed afresh at each trim check.
  using LimitSource = std::function<int64_t()>;
  // Runs a block on the main queue after a delay.
  using MainScheduler = std::function<void(DispatchClock::duration, DispatchBlock)>;

  // The process's ledger: the main queue, the default global queue, the cache limit of
  // the shared preferences over the temporary folder; it follows the client's
  // will-terminate notification.
  static std::shared_ptr<ShowcaseLedger> shared();
  static std::shared_ptr<ShowcaseLedger> make(LimitSource limit, MainScheduler scheduler, DispatchQueue releaseQueue);
  ~ShowcaseLedger();

  // Appends the item and counts its weight.
  void addDisposableItem(const std::shared_ptr<ShowcaseItem>& item);
  // Takes the item out (when listed) and discounts its weight.
  void removeDisposableItem(const ShowcaseItem& item);
  // Changes the total; a positive change that carries it past the stored limit schedules
  // a trim check.
  void adjustCacheWeight(int64_t delta);
  // The scheduled check (see above).
  void trimCheck();
  // The total becomes 0 and the list is emptied (on the calling thread).
  void appWillTerminate();

  int64_t totalWeight() const;
  int64_t storedLimit() const;
  std::vector<std::shared_ptr<ShowcaseItem>> disposableItems() const;

  struct Private {};
  ShowcaseLedger(Private, LimitSource limit, MainScheduler scheduler, DispatchQueue releaseQueue);

 private:
  void adjustLocked(int64_t delta);

  LimitSource limit_;
  MainScheduler scheduler_;
  DispatchQueue releaseQueue_;
  NotificationCenter::Observer terminateObserver_ = 0;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ShowcaseItem>> items_;
  int64_t total_ = 0;
  int64_t storedLimit_ = 0;  // 0 until the first check
};

}  // namespace kavrell
