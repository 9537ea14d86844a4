// ScopedNotificationObserver: an observer of the default notification centre that is
// removed when the object is reset or destroyed, so a block that reaches its owner
// never outlives it. Used on one thread at a time.
#pragma once

#include <optional>
#include <string>

#include "platform/NotificationCenter.h"

namespace kavrell {

class ScopedNotificationObserver {
 public:
  ScopedNotificationObserver() = default;
  ~ScopedNotificationObserver() { reset(); }
  ScopedNotificationObserver(const ScopedNotificationObserver&) = delete;
  ScopedNotificationObserver& operator=(const ScopedNotificationObserver&) = delete;

  void observe(const std::string& name, NotificationCenter::Block block) {
    reset();
    observer_ = NotificationCenter::defaultCenter().addObserver(name, {}, std::move(block));
  }
  void reset() {
    if (observer_) NotificationCenter::defaultCenter().removeObserver(*observer_);
    observer_.reset();
  }
  bool isObserving() const { return observer_.has_value(); }

 private:
  std::optional<NotificationCenter::Observer> observer_;
};

}  // namespace kavrell
