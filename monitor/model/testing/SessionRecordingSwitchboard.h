// A switchboard of one process for the monitor's tests: posts are recorded and handed to
// the observers whose name and source match, on the posting thread. waitFor polls the
// record, bounded, for what another thread posts.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SwitchboardNotifications.h"

namespace kavrell::testing {

struct PostedNotification {
  std::string name;
  std::string source;
  PlistDictionary userInfo;
  // The value under key, or none.
  PlistValue value(const std::string& key) const {
    auto found = userInfo.find(key);
    return found == userInfo.end() ? PlistValue() : found->second;
  }
};

class SessionRecordingSwitchboard : public SwitchboardNotifications {
 public:
  bool connected() const override { return true; }
  std::string identifier() const override { return "com.kavrell.switchboard.test"; }

  // Matching blocks are copied under the lock and run after it is released. A block may therefore
  // post, or add and remove observers, without locking the mutex twice on one thread. A block
  // already copied still runs if its observer is removed meanwhile.
  void postNotification(const std::string& name, const std::string& source, const PlistDictionary& userInfo) override {
    std::vector<Block> blocks;
    {
      std::lock_guard lock(mutex_);
      posted_.push_back({name, source, userInfo});
      for (const auto& [id, observer] : observers_) {
        // An observer with an empty source hears every source. For a post of "done" from "a",
        // observers of "done" with source "" or "a" are called, and one with source "b" is not.
        if (observer.name == name && (observer.source.empty() || observer.source == source))
          blocks.push_back(observer.block);
      }
    }
    // The post is already in the record here, so waitFor on another thread can return before these
    // blocks have finished.
    for (const auto& block : blocks) block(userInfo);
  }
  void addObserver(const std::string& identifier, const std::string& name, const std::string& source,
                   Block block) override {
    std::lock_guard lock(mutex_);
    // Adding under an identifier already in use replaces the earlier observer, so one identifier
    // never receives a post twice.
    observers_[identifier] = {name, source, std::move(block)};
  }
  void removeObserver(const std::string& identifier) override {
    std::lock_guard lock(mutex_);
    observers_.erase(identifier);
  }
  void removeObserversWithPrefix(const std::string& prefix) override {
    std::lock_guard lock(mutex_);
    // Searching backwards from position 0 matches only at the start: prefix "a." removes "a.1" and
    // keeps "b.a.1". Erasing returns the next position, so the loop never steps from an erased
    // entry. An empty prefix removes every observer.
    for (auto it = observers_.begin(); it != observers_.end();)
      it = it->first.rfind(prefix, 0) == 0 ? observers_.erase(it) : std::next(it);
  }

  // Returns copies in posting order, which stay valid while other threads go on posting.
  std::vector<PostedNotification> posted(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<PostedNotification> found;
    for (const auto& post : posted_)
      if (post.name == name) found.push_back(post);
    return found;
  }
  bool hasObserver(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    return observers_.count(identifier) != 0;
  }
  // Waits (at most 30 s) until count posts of name are recorded.
  bool waitFor(const std::string& name, size_t count) const {
    // A steady clock keeps the limit unaffected by changes to the system's time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The lock is taken inside posted() and free during the sleep, so other threads can post
    // between polls. A count of 0 returns true at once.
    while (posted(name).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  struct Observer {
    std::string name;
    std::string source;
    Block block;
  };
  // Guards both the record and the observers; mutable so that the const queries can lock it.
  mutable std::mutex mutex_;
  std::vector<PostedNotification> posted_;
  std::map<std::string, Observer> observers_;
};

}  // namespace kavrell::testing
