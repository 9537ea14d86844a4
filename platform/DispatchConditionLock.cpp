#include "platform/DispatchConditionLock.h"

namespace kavrell {

namespace {
// Waits until the predicate holds or the deadline passes; the largest time point
// means no deadline (it would overflow the clock's conversion).
template <class Pred>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& guard,
               ConditionLock::Clock::time_point deadline, Pred pred) {
  if (deadline == ConditionLock::Clock::time_point::max()) {
    cv.wait(guard, pred);
    return true;
  }
  return cv.wait_until(guard, deadline, pred);
}
}  // namespace

long ConditionLock::condition() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return condition_;
}

void ConditionLock::lock() {
  std::unique_lock<std::mutex> guard(mutex_);
  changed_.wait(guard, [this] { return !held_; });
  held_ = true;
}

bool ConditionLock::tryLock() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void ConditionLock::lockWhenCondition(long condition) {
  std::unique_lock<std::mutex> guard(mutex_);
  changed_.wait(guard, [&] { return !held_ && condition_ == condition; });
  held_ = true;
}

bool ConditionLock::lockWhenCondition(long condition, Clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (!waitUntil(changed_, guard, deadline, [&] { return !held_ && condition_ == condition; })) return false;
  held_ = true;
  return true;
}

bool ConditionLock::lockBeforeDate(Clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (!waitUntil(changed_, guard, deadline, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

// Waiters are woken while the mutex is held: a woken waiter may destroy the lock as
// soon as it can take the mutex, so nothing of it is touched after unlocking.
void ConditionLock::unlock() {
  std::lock_guard<std::mutex> guard(mutex_);
  held_ = false;
  changed_.notify_all();
}

void ConditionLock::unlockWithCondition(long condition) {
  std::lock_guard<std::mutex> guard(mutex_);
  held_ = false;
  condition_ = condition;
  changed_.notify_all();
}

}  // namespace kavrell
