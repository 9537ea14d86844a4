// MonitorDefaults: the monitor's settings in its preference domain (com.kavrell.monitor),
// which the client edits by name through the monitor's service. Registered values answer
// while a key has no stored value and are never written; a stored value always wins.
// Six keys map to the application's properties and are the ones the client may set;
// clearing one of them (a none value) removes the stored key, so the registered value
// answers again.
//
// Shares its WBUserPreferences with the monitor's other stores. Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WBUserPreferences.h"
#include "platform/PlistValue.h"

namespace kavrell {

class MonitorDefaults {
 public:
  static constexpr const char* kAccessoryApp = "KLMonitorAccessoryApp";
  static constexpr const char* kRegularAppMode = "KLMonitorRegularAppMode";
  static constexpr const char* kShowMonitorOnStart = "KLShowMonitorOnStart";
  static constexpr const char* kHideMonitorWhenComplete = "KLHideMonitorWhenComplete";
  static constexpr const char* kSpacesJoinAll = "KLMonitorSpacesJoinAll";
  static constexpr const char* kShowStatusMenu = "KLShowStatusMenu";
  static constexpr const char* kShowActivityOnActivate = "KLShowActivityOnActivate";
  static constexpr const char* kLocalNotifications = "KLLocalNotifications";

  explicit MonitorDefaults(std::shared_ptr<WBUserPreferences> preferences);

  const std::shared_ptr<WBUserPreferences>& preferences() const { return preferences_; }
  static const std::string& domain();

  // The registered value of a key, none for a key without one.
  static PlistValue registeredValue(const std::string& key);
  // The six keys the client may set, which map to the properties below.
  static bool isMappedKey(const std::string& key);
  // The keys of earlier versions, removed at every launch.
  static const std::vector<std::string>& obsoleteKeys();

  // Launch: stores the notice choices when they have no value yet, then removes the keys
  // of earlier versions.
  void prepareAtLaunch();

  // The stored value, else the registered one.
  PlistValue valueForKey(const std::string& key);
  // The stored value only (what the client reads): none when never stored.
  PlistValue storedValueForKey(const std::string& key);
  // The client's write: a mapped key through its property (none removes it) answers
  // YES; any other key is stored as given and answers the store's result.
  bool setComponentPreference(const PlistValue& value, const std::string& key);

  bool monitorIsAccessoryApp() { return valueForKey(kAccessoryApp).boolValue(); }
  void setMonitorIsAccessoryApp(bool on) { store(PlistValue(on), kAccessoryApp); }
  int64_t regularAppMode() { return valueForKey(kRegularAppMode).intValue(); }
  void setRegularAppMode(int64_t mode) { store(PlistValue(mode), kRegularAppMode); }
  bool showMonitorOnStart() { return valueForKey(kShowMonitorOnStart).boolValue(); }
  void setShowMonitorOnStart(bool on) { store(PlistValue(on), kShowMonitorOnStart); }
  bool hideMonitorWhenComplete() { return valueForKey(kHideMonitorWhenComplete).boolValue(); }
  void setHideMonitorWhenComplete(bool on) { store(PlistValue(on), kHideMonitorWhenComplete); }
  bool showMonitorInAllSpaces() { return valueForKey(kSpacesJoinAll).boolValue(); }
  void setShowMonitorInAllSpaces(bool on) { store(PlistValue(on), kSpacesJoinAll); }
  bool showStatusItem() { return valueForKey(kShowStatusMenu).boolValue(); }
  void setShowStatusItem(bool on) { store(PlistValue(on), kShowStatusMenu); }

  void synchronize() { preferences_->synchronize(); }

 private:
  void store(const PlistValue& value, const std::string& key);
  PlistValue readStored(const std::string& key);

  std::shared_ptr<WBUserPreferences> preferences_;
};

}  // namespace kavrell
