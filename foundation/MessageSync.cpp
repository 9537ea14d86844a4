/*
 * The waits and transitions here take the ConditionLock and give it back at once, so the condition
 * number alone carries the signal between threads. Waiting for a reply leaves the number
 * unchanged, so one reply satisfies later waits too. Rearming after the request has gone out could
 * wipe a reply already set.
 */
#include "foundation/MessageSync.h"

#include <cmath>

namespace kavrell {

namespace {
constexpr long kNoReply = 0;
constexpr long kReplied = 1;

// The deadline an interval from now; non-finite or huge intervals wait without end,
// negative ones do not wait.
ConditionLock::Clock::time_point deadlineAfter(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return ConditionLock::Clock::now();
  // At nanosecond ticks, 1e10 seconds would be 1e19, past a signed 64-bit count, so the cast is
  // skipped.
  if (seconds > 1e9) return ConditionLock::Clock::time_point::max();
  return ConditionLock::Clock::now() +
         std::chrono::duration_cast<ConditionLock::Clock::duration>(std::chrono::duration<double>(seconds));
}
}  // namespace

std::shared_ptr<ConditionLock> messageLock() { return std::make_shared<ConditionLock>(kNoReply); }

void rearmMessageSync(ConditionLock& lock) { transitionToCondition(lock, kNoReply); }

void messageReplied(ConditionLock& lock) { transitionToCondition(lock, kReplied); }

void waitForMessageReply(ConditionLock& lock) { sleepUntilCondition(lock, kReplied); }

bool waitForMessageReplyBeforeInterval(ConditionLock& lock, double seconds) {
  // On timeout the lock is not held, so only success unlocks.
  if (!lock.lockWhenCondition(kReplied, deadlineAfter(seconds))) return false;
  lock.unlock();
  return true;
}

void sleepUntilCondition(ConditionLock& lock, long condition) {
  lock.lockWhenCondition(condition);
  lock.unlock();
}

void transitionToCondition(ConditionLock& lock, long condition) {
  lock.lock();
  lock.unlockWithCondition(condition);
}

void transitionFromCondition(ConditionLock& lock, long from, long to) {
  lock.lockWhenCondition(from);
  lock.unlockWithCondition(to);
}

bool conditionallyTranstionFrom(ConditionLock& lock, long from, long to) {
  lock.lock();
  // Tested while holding the lock, so no other thread can change the condition before it is set.
  if (lock.condition() != from) {
    lock.unlock();
    return false;
  }
  lock.unlockWithCondition(to);
  return true;
}

}  // namespace kavrell
