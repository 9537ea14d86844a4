/*
 * Delivers in-process notifications synchronously. Posting picks the matching entries under
 * mutex_, then calls their blocks with that lock released, so a block can add, remove or post
 * without deadlocking on the list. Each entry has its own recursive lock and a removed flag,
 * through which a removal and a delivery already under way settle who goes first.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>

namespace kavrell {

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: observers are removed from worker threads while the process exits.
  static auto* center = new NotificationCenter();
  return *center;
}

NotificationCenter::Observer NotificationCenter::addObserver(const std::string& name,
                                                             const NotificationObject& object, Block block) {
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->object = object;
  entry->block = std::move(block);
  std::lock_guard<std::mutex> lock(mutex_);
  entry->token = nextToken_++;
  entries_.push_back(entry);
  return entry->token;
}

void NotificationCenter::removeObserver(Observer observer) {
  std::shared_ptr<Entry> entry;
  {
    // Released before the wait below: a running block that posts or removes needs mutex_, and
    // holding it here would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->token == observer; });
    if (it == entries_.end()) return;
    entry = *it;
    entries_.erase(it);
  }
  // Waits for a call of the block that is running on another thread.
  std::lock_guard<std::recursive_mutex> calling(entry->calling);
  entry->removed = true;
}

void NotificationCenter::post(const std::string& name, const NotificationObject& object,
                              const PlistDictionary& userInfo) {
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) {
      bool nameMatches = entry->name.empty() || entry->name == name;
      bool objectMatches = std::holds_alternative<std::monostate>(entry->object) || entry->object == object;
      if (nameMatches && objectMatches) matching.push_back(entry);
    }
  }
  Notification notification{name, object, userInfo};
  for (const auto& entry : matching) {
    // Recursive, so a block can post again or remove itself. The flag is read under this lock
    // because the entry may have been removed after it was copied into matching, whose shared
    // pointer keeps it alive.
    std::lock_guard<std::recursive_mutex> calling(entry->calling);
    if (!entry->removed) entry->block(notification);
  }
}

}  // namespace kavrell
