// NotificationCenter: in-process notifications. A notification has a name, an object
// (a sender name, an identity pointer, or none) and a dictionary of user information.
// Observers register a block for a name (empty: every name) and an object (none:
// every object); posting calls the matching blocks synchronously on the posting thread,
// in the order they were added.
//
// Thread safety: every operation may be called from any thread. Once removeObserver
// returns, the observer's block is not running on another thread and will not run
// again, so an owner may remove its observer and then be destroyed. A block may post
// and may remove observers (itself included).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

using NotificationObject = std::variant<std::monostate, std::string, const void*>;

struct Notification {
  std::string name;
  NotificationObject object;
  PlistDictionary userInfo;
};

class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;
  using Observer = uint64_t;

  static NotificationCenter& defaultCenter();

  Observer addObserver(const std::string& name, const NotificationObject& object, Block block);
  void removeObserver(Observer observer);
  void post(const std::string& name, const NotificationObject& object = {}, const PlistDictionary& userInfo = {});

 private:
  struct Entry {
    Observer token;
    std::string name;
    NotificationObject object;
    Block block;
    std::recursive_mutex calling;
    bool removed = false;
  };
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  Observer nextToken_ = 1;
};

}  // namespace kavrell
