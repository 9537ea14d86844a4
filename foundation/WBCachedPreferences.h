// WBCachedPreferences: preferences whose values, once read, stay fixed for the life of
// the process (for settings read often that must not change under a running operation).
// A key read as missing stays missing. Only this object's own setter changes a cached
// value. Thread-safe; the cache is guarded by the inherited sync lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WBUserPreferences.h"

namespace kavrell {

class WBCachedPreferences : public WBUserPreferences {
 public:
  static std::shared_ptr<WBCachedPreferences> sharedPreferences();

  using WBUserPreferences::WBUserPreferences;
  using WBUserPreferences::valueForKey;

  PlistValue valueForKey(const std::string& key, const std::string& domain) override;
  // Reads each key once, so that its value is fixed from now on.
  void cacheValuesForKeys(const std::vector<std::string>& keys, const std::string& domain);
  bool setValue(const PlistValue& value, const std::string& key, const std::string& domain) override;

 private:
  // Domain -> key -> value; a known missing key holds a None value.
  std::map<std::string, std::map<std::string, PlistValue>> cache_;
};

}  // namespace kavrell
