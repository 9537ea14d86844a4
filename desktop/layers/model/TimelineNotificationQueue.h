// TimelineNotificationQueue: the one idle-time queue through which item views, the layer
// list and the overlay ask for a window's timelines to be laid out again
// ("PresentTimelines") or their history redrawn ("PresentTimelineHistory"). Requests for
// one window between two idle points become one notice each, posted on the shared
// timeline center with the window as object. No window: nothing is asked.
#pragma once

#include "desktop/browser/model/TimelineNotificationCenter.h"
#include "desktop/shell/model/IdleNotificationQueue.h"

namespace kavrell {

class TimelineNotificationQueue {
 public:
  static constexpr const char* kPresentTimelines = "PresentTimelines";
  static constexpr const char* kPresentTimelineHistory = "PresentTimelineHistory";

  static IdleNotificationQueue& sharedQueue();
  static void timelinePositionsChangedIn(const void* window);
  static void timelineHistoryChangedIn(const void* window);
};

}  // namespace kavrell
