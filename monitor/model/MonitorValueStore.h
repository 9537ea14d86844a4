// MonitorValueStore: the monitor's own values kept in its preference domain
// (com.kavrell.monitor): notification switches, saved archive event states, impermanent
// values. It shares the program's WBUserPreferences with the monitor's settings. A
// defaults file that does not parse reads as no values (logged as a Caution, or by the
// preferences when they read unreadable domains as defaults); a write that fails is
// logged and answers false.
// Any thread.
#pragma once

#include <memory>
#include <string>

#include "foundation/WBUserPreferences.h"
#include "platform/PlistValue.h"

namespace kavrell {

class MonitorValueStore {
 public:
  explicit MonitorValueStore(std::shared_ptr<WBUserPreferences> preferences);

  // The stored value, or none.
  PlistValue valueForKey(const std::string& key) const;
  // Stores the value (none removes the key); false when nothing was written.
  bool setValue(const PlistValue& value, const std::string& key);

  const std::shared_ptr<WBUserPreferences>& preferences() const { return preferences_; }

 private:
  std::shared_ptr<WBUserPreferences> preferences_;
};

}  // namespace kavrell
