// Monitor values over a preferences store in a temporary folder of the test's own, with
// a count of the writes asked for.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/WBUserPreferences.h"
#include "monitor/model/MonitorValueStore.h"
#include "platform/Dispatch.h"

namespace kavrell::testing {

class CountingPreferences : public WBUserPreferences {
 public:
  using WBUserPreferences::WBUserPreferences;
  // The count rises before the base class acts, so a write is counted whatever the base returns.
  bool setValue(const PlistValue& value, const std::string& key, const std::string& domain) override {
    writes++;
    return WBUserPreferences::setValue(value, key, domain);
  }
  // Atomic, so the test can read the count while another thread writes a value.
  std::atomic<int> writes{0};
};

class MonitorValuesFixture {
 public:
  MonitorValuesFixture() {
    char pattern[] = "/tmp/monitor-values.XXXXXX";
    folder_ = ::mkdtemp(pattern) ? pattern : "/tmp";
    // Both root folders are made before the store that is given their paths.
    std::filesystem::create_directories(folder_ + "/user");
    std::filesystem::create_directories(folder_ + "/local");
    preferences_ = std::make_shared<CountingPreferences>(
        std::make_shared<PreferencesStore>(PreferencesStore::Roots{folder_ + "/user", folder_ + "/local"}),
        DispatchQueue::serial("test.preferences"));
    values_ = std::make_shared<MonitorValueStore>(preferences_);
  }
  ~MonitorValuesFixture() {
    // The value store holds the preferences, so it is released first. Both go before the folder,
    // so the fixture no longer holds a store when its files are deleted.
    values_.reset();
    preferences_.reset();
    std::filesystem::remove_all(folder_);
  }
  const std::shared_ptr<MonitorValueStore>& values() const { return values_; }
  // Gives the counting type rather than its base, so a test can compare writes before and after a
  // call.
  CountingPreferences& preferences() const { return *preferences_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::shared_ptr<CountingPreferences> preferences_;
  std::shared_ptr<MonitorValueStore> values_;
};

}  // namespace kavrell::testing
