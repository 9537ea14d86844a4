/*
 * Holds the process-wide switchboard slot and the in-process relay that fills it by default. The
 * relay keeps a map from caller identifiers to NotificationCenter handles. It changes the map
 * under mutex_ but calls the center with that mutex released, so a center call cannot block on it.
 * Replacing the implementation with install does not move existing observers across, and callers
 * holding the earlier pointer keep using it.
 */
#include "foundation/SwitchboardNotifications.h"

#include <map>
#include <mutex>

#include "platform/NotificationCenter.h"

namespace kavrell {

namespace {

// Relays within the process through the default NotificationCenter.
class InProcessSwitchboard : public SwitchboardNotifications {
 public:
  ~InProcessSwitchboard() override {
    std::map<std::string, NotificationCenter::Observer> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.swap(observers_);
    }
    for (const auto& [id, observer] : all) NotificationCenter::defaultCenter().removeObserver(observer);
  }

  bool connected() const override { return true; }
  std::string identifier() const override { return "com.kavrell.switchboard.local"; }

  void postNotification(const std::string& name, const std::string& source, const PlistDictionary& userInfo) override {
    NotificationCenter::defaultCenter().post(name, NotificationObject(source), userInfo);
  }

  void addObserver(const std::string& identifier, const std::string& name, const std::string& source,
                   Block block) override {
    // With no source given, a default object is passed, which asks for the notification from every
    // sender.
    NotificationObject object = source.empty() ? NotificationObject() : NotificationObject(source);
    auto observer = NotificationCenter::defaultCenter().addObserver(
        name, object, [block](const Notification& n) { block(n.userInfo); });
    // Zero stands for "nothing replaced". The new observer is registered before the old one is
    // removed, so no notification falls between them, though one posted in the overlap may reach
    // both.
    NotificationCenter::Observer replaced = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = observers_.find(identifier);
      if (it != observers_.end()) replaced = it->second;
      observers_[identifier] = observer;
    }
    if (replaced) NotificationCenter::defaultCenter().removeObserver(replaced);
  }

  void removeObserver(const std::string& identifier) override {
    NotificationCenter::Observer observer = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = observers_.find(identifier);
      // Removing an unknown identifier does nothing.
      if (it == observers_.end()) return;
      observer = it->second;
      observers_.erase(it);
    }
    NotificationCenter::defaultCenter().removeObserver(observer);
  }

  void removeObserversWithPrefix(const std::string& prefix) override {
    std::vector<NotificationCenter::Observer> removed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = observers_.begin(); it != observers_.end();) {
        // A key shorter than the prefix does not match, while an empty prefix matches every key.
        // With prefix "log.rotation.0x10.", both "log.rotation.0x10.begin" and
        // "log.rotation.0x10.finish" are taken.
        if (it->first.compare(0, prefix.size(), prefix) == 0) {
          removed.push_back(it->second);
          // erase returns the next entry, so the loop advances only in the other branch.
          it = observers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto observer : removed) NotificationCenter::defaultCenter().removeObserver(observer);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, NotificationCenter::Observer> observers_;
};

// The process-wide slot is never destroyed: writers closing on worker threads while
// the process exits still reach it after static destructors have run.
struct SharedSlot {
  std::mutex mutex;
  std::shared_ptr<SwitchboardNotifications> implementation;
};

SharedSlot& sharedSlot() {
  static auto* slot = new SharedSlot();
  return *slot;
}

}  // namespace

SwitchboardNotifications::~SwitchboardNotifications() = default;

std::shared_ptr<SwitchboardNotifications> SwitchboardNotifications::shared() {
  SharedSlot& slot = sharedSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  // Created under the slot's mutex, so threads racing on the first call get the same relay.
  // Installing a null pointer leads back here: the next call makes a new relay.
  if (!slot.implementation) slot.implementation = std::make_shared<InProcessSwitchboard>();
  return slot.implementation;
}

void SwitchboardNotifications::install(std::shared_ptr<SwitchboardNotifications> implementation) {
  SharedSlot& slot = sharedSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.implementation = std::move(implementation);
}

}  // namespace kavrell
