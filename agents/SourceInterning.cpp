/*
 * Maps each source name to one shared string and a count of its retains. Each retain needs one
 * release with an equal name; the entry goes at the last one, though holders of the pointer keep
 * the string alive.
 */
#include "agents/SourceInterning.h"

namespace kavrell {

SourceInterning& SourceInterning::shared() {
  // Never destroyed: connection threads may still release subscriptions while the
  // process exits.
  static auto* interning = new SourceInterning();
  return *interning;
}

SourceInterning::Source SourceInterning::retain(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates an empty entry for a new name, which the next two lines complete under the same lock.
  Entry& entry = entries_[name];
  if (!entry.instance) entry.instance = std::make_shared<const std::string>(name);
  ++entry.count;
  return entry.instance;
}

void SourceInterning::release(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  // With two retains the first release leaves 1 and the second erases the entry.
  if (--it->second.count == 0) entries_.erase(it);
}

SourceInterning::Source SourceInterning::lookup(const std::string& name) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(name);
    if (it != entries_.end()) return it->second.instance;
  }
  return std::make_shared<const std::string>(name);
}

size_t SourceInterning::count(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(name);
  return it == entries_.end() ? 0 : it->second.count;
}

}  // namespace kavrell
