// SourceInterning: the process-wide counted set of the source names that subscriptions
// are limited to. The switchboard's notification centres match a notification's source
// by identity, so every source that takes part in matching is replaced by the one
// instance held here; a name's count is the number of live subscriptions limited to it.
//
// Thread safety: every operation may be called from any thread (one lock, held only for
// the lookup, insertion or removal).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kavrell {

class SourceInterning {
 public:
  using Source = std::shared_ptr<const std::string>;

  static SourceInterning& shared();

  // Adds one count of name and answers the held instance (made on first use).
  Source retain(const std::string& name);
  // Removes one count of name; the instance is forgotten at zero.
  void release(const std::string& name);
  // The held instance equal to name, or a new instance nobody holds when there is none.
  Source lookup(const std::string& name) const;
  size_t count(const std::string& name) const;

 private:
  struct Entry {
    Source instance;
    size_t count = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kavrell
