// ConditionLock: a lock that carries an integer condition. A holder takes it either
// plainly or only when the condition has a given value, and gives it back leaving the
// condition or setting a new one. Waits may have a deadline. It is not recursive and
// not tied to a thread: whoever holds it may unlock it. Share it by shared_ptr when
// several objects use it; it must outlive every waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kavrell {

class ConditionLock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConditionLock(long condition = 0) : condition_(condition) {}
  ConditionLock(const ConditionLock&) = delete;
  ConditionLock& operator=(const ConditionLock&) = delete;

  long condition() const;

  void lock();
  bool tryLock();
  // Takes the lock once it is free and the condition equals the value.
  void lockWhenCondition(long condition);
  // The same with a deadline; whether the lock was taken.
  bool lockWhenCondition(long condition, Clock::time_point deadline);
  bool lockBeforeDate(Clock::time_point deadline);
  void unlock();
  void unlockWithCondition(long condition);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  long condition_;
  bool held_ = false;
};

}  // namespace kavrell
