// MessageSync: a ConditionLock used as a one-shot "the reply has come" signal for a
// request and its reply between threads, plus the condition helpers built on it.
// Condition 0 means no reply yet, 1 a reply. A message lock is rearmed before each
// request, set by the replier and waited for by the requester; it is shared (by
// shared_ptr) between the two and must outlive both.
#pragma once

#include <memory>

#include "platform/DispatchConditionLock.h"

namespace kavrell {

// A new lock in condition 0 (no reply).
std::shared_ptr<ConditionLock> messageLock();
void rearmMessageSync(ConditionLock& lock);
void messageReplied(ConditionLock& lock);
void waitForMessageReply(ConditionLock& lock);
// Waits at most the interval (seconds) for the reply; whether it came (also when it
// came before the wait began).
bool waitForMessageReplyBeforeInterval(ConditionLock& lock, double seconds);

// Waits until the condition, then gives the lock back unchanged.
void sleepUntilCondition(ConditionLock& lock, long condition);
// Takes the lock and gives it back with the new condition.
void transitionToCondition(ConditionLock& lock, long condition);
// Waits for the first condition, then gives the lock back with the second.
void transitionFromCondition(ConditionLock& lock, long from, long to);
// Without waiting for a condition: when the current one is `from`, sets `to` and
// answers true; otherwise leaves it and answers false.
bool conditionallyTranstionFrom(ConditionLock& lock, long from, long to);

}  // namespace kavrell
