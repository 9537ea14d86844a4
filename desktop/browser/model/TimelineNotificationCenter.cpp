#include "desktop/browser/model/TimelineNotificationCenter.h"

namespace kavrell {

NotificationCenter& sharedTimelineNotificationCenter() {
  // Never destroyed: posts may come from a main-queue block run during exit.
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

}  // namespace kavrell
