/*
 * Keeps a running total beside the list of items, both guarded by one mutex, and changes the total
 * by differences through adjustLocked. Crossing the stored limit schedules trimCheck, which
 * refreshes that limit and cuts the list from its front. Items leave the list under the lock but
 * are released after it, since the last release runs a destructor that deletes files.
 */
#include "desktop/browser/model/ShowcaseLedger.h"

#include <algorithm>

#include "desktop/browser/model/QuickLookSizeLimit.h"
#include "desktop/browser/model/ShowcaseItem.h"
#include "desktop/shell/model/WBPersistentViewDocumentWindow.h"
#include "foundation/WBPath.h"

namespace kavrell {

ShowcaseLedger::ShowcaseLedger(Private, LimitSource limit, MainScheduler scheduler, DispatchQueue releaseQueue)
    : limit_(std::move(limit)), scheduler_(std::move(scheduler)), releaseQueue_(std::move(releaseQueue)) {}

ShowcaseLedger::~ShowcaseLedger() {
  // 0 means no observer was registered, as for a ledger that comes straight from make.
  if (terminateObserver_ != 0) NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
}

std::shared_ptr<ShowcaseLedger> ShowcaseLedger::make(LimitSource limit, MainScheduler scheduler,
                                                     DispatchQueue releaseQueue) {
  return std::make_shared<ShowcaseLedger>(Private{}, std::move(limit), std::move(scheduler), std::move(releaseQueue));
}

std::shared_ptr<ShowcaseLedger> ShowcaseLedger::shared() {
  static const std::shared_ptr<ShowcaseLedger> ledger = [] {
    auto limits = std::make_shared<QuickLookSizeLimits>(nullptr, WBPath::tempPath()->path());
    auto made = make([limits] { return limits->cacheSizeLimit(); },
                     [](DispatchClock::duration delay, DispatchBlock block) {
                       DispatchQueue::main().after(delay, std::move(block));
                     },
                     DispatchQueue::global());
    // The observer holds the ledger weakly, so the registration does not keep it alive.
    std::weak_ptr<ShowcaseLedger> weak = made;
    made->terminateObserver_ = NotificationCenter::defaultCenter().addObserver(
        kApplicationWillTerminateNotification, {}, [weak](const Notification&) {
          if (auto ledger = weak.lock()) ledger->appWillTerminate();
        });
    return made;
  }();
  return ledger;
}

void ShowcaseLedger::addDisposableItem(const std::shared_ptr<ShowcaseItem>& item) {
  std::lock_guard<std::mutex> guard(mutex_);
  items_.push_back(item);
  adjustLocked(item->weight());
}

void ShowcaseLedger::removeDisposableItem(const ShowcaseItem& item) {
  std::shared_ptr<ShowcaseItem> removed;  // let go of outside the lock
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = std::find_if(items_.begin(), items_.end(), [&item](const auto& listed) { return listed.get() == &item; });
  // An item already trimmed is no longer listed, so its weight is not taken off a second time.
  if (found == items_.end()) return;
  removed = *found;
  items_.erase(found);
  adjustLocked(-item.weight());
}

void ShowcaseLedger::adjustCacheWeight(int64_t delta) {
  std::lock_guard<std::mutex> guard(mutex_);
  adjustLocked(delta);
}

// The caller holds mutex_. Only the step across the limit schedules: with limit 100 and total 80,
// adding 30 does, and adding 10 more does not. As the stored limit starts at 0, the first positive
// weight brings a check that learns the real one.
void ShowcaseLedger::adjustLocked(int64_t delta) {
  if (delta > 0 && total_ <= storedLimit_ && total_ + delta > storedLimit_) {
    std::weak_ptr<ShowcaseLedger> weak = weak_from_this();
    // The scheduler is called with mutex_ held, so it must not run the block at once: trimCheck
    // takes the same mutex.
    scheduler_(kTrimDelay, [weak] {
      if (auto ledger = weak.lock()) ledger->trimCheck();
    });
  }
  total_ += delta;
}

void ShowcaseLedger::trimCheck() {
  // Asked before locking, so the limit source does not run under the mutex.
  const int64_t limit = limit_();
  auto taken = std::make_shared<std::vector<std::shared_ptr<ShowcaseItem>>>();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    storedLimit_ = limit;
    if (total_ <= limit || items_.empty()) return;
    // With limit 100 and weights 40, 50 and 60, the first two go: 150 falls to 110, then to 60.
    int64_t sum = 0;
    size_t count = 0;
    while (count < items_.size() && total_ - sum > limit) sum += items_[count++]->weight();
    taken->assign(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(count));
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(count));
    total_ -= sum;
  }
  // The copies are deleted off the main thread: the items nothing else holds go there.
  releaseQueue_.async([taken] { taken->clear(); });
}

void ShowcaseLedger::appWillTerminate() {
  std::vector<std::shared_ptr<ShowcaseItem>> items;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The swapped items are destroyed when the function returns, after the lock has been released.
    items.swap(items_);
    total_ = 0;
  }
}

int64_t ShowcaseLedger::totalWeight() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return total_;
}

int64_t ShowcaseLedger::storedLimit() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return storedLimit_;
}

// The returned list holds its items strongly, so keeping it puts off the deletion of their copies.
std::vector<std::shared_ptr<ShowcaseItem>> ShowcaseLedger::disposableItems() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return items_;
}

}  // namespace kavrell
