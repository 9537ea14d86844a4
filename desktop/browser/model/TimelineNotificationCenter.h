// The process-wide notification center of item timelines: layer memberships post their
// progress ("LayerMembershipChanged") here, and the timeline views listen here. Its
// home is the browser model because the memberships live here; the timelines of layer
// navigation (and their idle-time queue) use the same center.
#pragma once

#include "platform/NotificationCenter.h"

namespace kavrell {

// One center for the whole process, made on first use and never freed.
NotificationCenter& sharedTimelineNotificationCenter();

}  // namespace kavrell
