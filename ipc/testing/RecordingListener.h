// RecordingListener: a CommandListener for tests that records every message it gets
// and keeps the view a listener builds from the updates (a None value drops the key).
// Optionally holds its progressUpdate until released, to act as a slow listener.
#pragma once

#include <condition_variable>
#include <ostream>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/CommandListener.h"

namespace kavrell {

// Readable values in test failure messages.
inline void PrintTo(const PlistValue& value, std::ostream* out) { *out << value.description(); }

}  // namespace kavrell

namespace kavrell::testing {

class RecordingListener : public CommandListener {
 public:
  struct Event {
    std::string kind;  // "prepare", "started", "update", "stopped"
    PlistDictionary update;
    std::optional<PlistData> exceptionData;
  };

  explicit RecordingListener(uint32_t roles = 1) : roles_(roles) {}

  void commandPrepare() override { record({"prepare", {}, {}}); }
  void commandStarted() override { record({"started", {}, {}}); }
  void progressUpdate(const PlistDictionary& update) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++updatesEntered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_; });
      for (const auto& [key, value] : update) {
        if (value.isNone()) {
          view_.erase(key);
        } else {
          view_[key] = value;
        }
      }
    }
    record({"update", update, {}});
  }
  void commandStoppedWithExceptionData(const std::optional<PlistData>& data) override {
    record({"stopped", {}, data});
  }
  uint32_t roles() const override { return roles_; }

  std::vector<Event> events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  std::vector<PlistDictionary> updates() const {
    std::vector<PlistDictionary> result;
    for (const auto& event : events()) {
      if (event.kind == "update") result.push_back(event.update);
    }
    return result;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> result;
    for (const auto& event : events()) result.push_back(event.kind);
    return result;
  }
  PlistDictionary view() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return view_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.clear();
  }

  // Slow listener: progressUpdate waits while held.
  void hold() {
    std::lock_guard<std::mutex> guard(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits until `count` calls of progressUpdate have begun.
  void waitForUpdatesEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return updatesEntered_ >= count; });
  }

 private:
  void record(Event event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(std::move(event));
  }

  const uint32_t roles_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  PlistDictionary view_;
  bool holding_ = false;
  int updatesEntered_ = 0;
};

}  // namespace kavrell::testing
