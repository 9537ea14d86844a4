#include "desktop/shell/model/IdleNotificationQueue.h"

#include <utility>
#include <vector>

#include "desktop/shell/model/CoalescingNotificationList.h"

namespace kavrell {

// Touched on the main thread only; blocks sent from other threads hold it weakly, so a
// request that arrives after the queue went away is dropped.
class IdleNotificationQueue::State {
 public:
  explicit State(NotificationCenter& center) : center_(center) {}

  void enqueue(Notification notification) { pending_.add(std::move(notification)); }
  void enqueue(const std::string& name, const NotificationObject& object, const PlistDictionary& userInfo) {
    pending_.add(name, object, userInfo);
  }

  void postPending() {
    if (pending_.empty()) return;
    // Taken whole first: what the observers enqueue now belongs to the next idle point.
    const std::vector<Notification> due = pending_.takeAll();
    for (const auto& notification : due) center_.post(notification.name, notification.object, notification.userInfo);
  }

  size_t pendingCount() const { return pending_.size(); }

 private:
  NotificationCenter& center_;
  CoalescingNotificationList pending_;
};

IdleNotificationQueue::IdleNotificationQueue(NotificationCenter& center)
    : state_(std::make_shared<State>(center)) {
  std::weak_ptr<State> weak = state_;
  idleHandler_ = addMainIdleHandler([weak] {
    if (auto state = weak.lock()) state->postPending();
  });
}

IdleNotificationQueue::~IdleNotificationQueue() { removeMainIdleHandler(idleHandler_); }

void IdleNotificationQueue::enqueueIdleNotificationOnMainThread(Notification notification) {
  if (isMainThread()) {
    state_->enqueue(std::move(notification));
    return;
  }
  std::weak_ptr<State> weak = state_;
  DispatchQueue::main().async([weak, notification = std::move(notification)]() mutable {
    if (auto state = weak.lock()) state->enqueue(std::move(notification));
  });
}

void IdleNotificationQueue::enqueueIdleNotificationWithName(const std::string& name, const NotificationObject& object,
                                                            const PlistDictionary& userInfo) {
  // On the main thread a notice that coalesces is never copied.
  if (isMainThread()) {
    state_->enqueue(name, object, userInfo);
    return;
  }
  enqueueIdleNotificationOnMainThread(Notification{name, object, userInfo});
}

size_t IdleNotificationQueue::pendingCount() const { return state_->pendingCount(); }

}  // namespace kavrell
