/*
 * Posts both kinds of timeline request to a single process-wide idle queue, created on first use,
 * with the window pointer as the notice's object; a null window is dropped before the queue is
 * touched.
 */
#include "desktop/layers/model/TimelineNotificationQueue.h"

namespace kavrell {

IdleNotificationQueue& TimelineNotificationQueue::sharedQueue() {
  // Never freed: windows may ask until the process ends.
  static auto* queue = new IdleNotificationQueue(sharedTimelineNotificationCenter());
  return *queue;
}

void TimelineNotificationQueue::timelinePositionsChangedIn(const void* window) {
  if (window != nullptr) sharedQueue().enqueueIdleNotificationWithName(kPresentTimelines, window);
}

void TimelineNotificationQueue::timelineHistoryChangedIn(const void* window) {
  if (window != nullptr) sharedQueue().enqueueIdleNotificationWithName(kPresentTimelineHistory, window);
}

}  // namespace kavrell
