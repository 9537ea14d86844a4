// IdleNotificationQueue: notifications posted on the main thread when the main queue
// next goes idle (the idle handlers of the dispatch layer), coalesced: between two idle
// points one notification per name and object is posted, the first one enqueued, at
// the place it was first enqueued; later ones of that name and object are dropped.
// A notification enqueued during an idle point's posting waits for the next one.
//
// Threads: enqueue from any thread; off the main thread the request is sent to the main
// queue without waiting, and queued there. Posting happens on the main thread, on the
// center given at construction, which must outlive the queue. Destroying the queue
// (main thread) drops what is pending.
#pragma once

#include <memory>
#include <string>

#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

class IdleNotificationQueue {
 public:
  explicit IdleNotificationQueue(NotificationCenter& center = NotificationCenter::defaultCenter());
  ~IdleNotificationQueue();
  IdleNotificationQueue(const IdleNotificationQueue&) = delete;
  IdleNotificationQueue& operator=(const IdleNotificationQueue&) = delete;

  void enqueueIdleNotificationOnMainThread(Notification notification);
  void enqueueIdleNotificationWithName(const std::string& name, const NotificationObject& object,
                                       const PlistDictionary& userInfo = {});

  // How many notifications wait for the next idle point (main thread).
  size_t pendingCount() const;

 private:
  class State;
  std::shared_ptr<State> state_;
  MainIdleHandlerId idleHandler_;
};

}  // namespace kavrell
