// A command manager that records the hooks it is given, in order ("willStart",
// "didStart", "progress <task>" or "progress", "didStop"), and whether every one of
// them ran on the main thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/CommandManager.h"
#include "platform/Dispatch.h"

namespace kavrell::testing {

class HookRecordingManager : public CommandManager {
 public:
  void commandWillStart() override {
    CommandManager::commandWillStart();
    note("willStart");
  }
  void commandDidStart() override {
    CommandManager::commandDidStart();
    note("didStart");
  }
  void commandProgressDidUpdate(const PlistDictionary& update) override {
    CommandManager::commandProgressDidUpdate(update);
    auto task = update.find("task");
    note(task != update.end() && task->second.string() ? "progress " + *task->second.string() : "progress");
  }
  void commandDidStopWithException(const std::optional<KLException>& exception) override {
    CommandManager::commandDidStopWithException(exception);
    note("didStop");
  }
  std::vector<std::string> hooks() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return hooks_;
  }
  std::atomic<bool> allOnMain{true};

 private:
  void note(const std::string& hook) {
    if (!isMainThread()) allOnMain = false;
    std::lock_guard<std::mutex> guard(mutex_);
    hooks_.push_back(hook);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> hooks_;
};

}  // namespace kavrell::testing
