#include "desktop/shell/model/IdleNotificationQueue.h"

#include <functional>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace kavrell {

// Touched on the main thread only; blocks sent from other threads hold it weakly, so a
// request that arrives after the queue went away is dropped.
class IdleNotificationQueue::State {
 public:
  explicit State(NotificationCenter& center) : center_(center) {}

  void enqueue(Notification notification) {
    // The keys of the pending notifications keep coalescing at one look-up per notice,
    // however many wait.
    if (!pendingKeys_.emplace(notification.name, notification.object).second) return;
    pending_.push_back(std::move(notification));
  }

  void postPending() {
    // Taken whole first: what the observers enqueue now belongs to the next idle point.
    std::vector<Notification> due;
    due.swap(pending_);
    pendingKeys_.clear();
    for (const auto& notification : due) center_.post(notification.name, notification.object, notification.userInfo);
  }

  size_t pendingCount() const { return pending_.size(); }

 private:
  using Key = std::pair<std::string, NotificationObject>;
  struct KeyHash {
    size_t operator()(const Key& key) const {
      const size_t name = std::hash<std::string>()(key.first);
      return name ^ (std::hash<NotificationObject>()(key.second) + 0x9e3779b97f4a7c15ULL + (name << 6) + (name >> 2));
    }
  };

  NotificationCenter& center_;
  std::vector<Notification> pending_;
  std::unordered_set<Key, KeyHash> pendingKeys_;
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
  enqueueIdleNotificationOnMainThread(Notification{name, object, userInfo});
}

size_t IdleNotificationQueue::pendingCount() const { return state_->pendingCount(); }

}  // namespace kavrell
