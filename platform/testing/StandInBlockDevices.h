// A stand-in block-device source: the test adds and removes devices, and each change
// is told to the watcher at once on the test's thread, as the system source tells
// udev's events on its own.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/BlockDevices.h"

namespace kavrell::testing {

class StandInBlockDevices : public BlockDeviceSource {
 public:
  std::vector<BlockDevice> devices() override { return table_.all(); }

  bool watch(Callback callback, std::string& failure) override {
    if (refuseEvents) {
      failure = "no device events here";
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
    return true;
  }

  void stopWatching() override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = nullptr;
  }

  void add(const BlockDevice& device) { change(device, true); }
  void remove(const std::string& name) {
    if (auto device = table_.device(name)) change(*device, false);
  }

  bool refuseEvents = false;

 private:
  void change(const BlockDevice& device, bool appeared) {
    if (!table_.apply(device, appeared)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (callback_) callback_(device, appeared);
  }

  BlockDeviceTable table_;
  std::mutex mutex_;
  Callback callback_;
};

}  // namespace kavrell::testing
