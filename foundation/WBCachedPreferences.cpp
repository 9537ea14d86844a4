/*
 * Puts a per-domain value cache in front of the stored preferences: the first read of a key goes
 * to storage, and its result, a None included, answers later reads until setValue replaces it.
 */
#include "foundation/WBCachedPreferences.h"

namespace kavrell {

std::shared_ptr<WBCachedPreferences> WBCachedPreferences::sharedPreferences() {
  static std::shared_ptr<WBCachedPreferences> shared = std::make_shared<WBCachedPreferences>();
  return shared;
}

PlistValue WBCachedPreferences::valueForKey(const std::string& key, const std::string& domain) {
  std::lock_guard guard(syncLock_);
  auto& values = cache_[domain];
  if (auto found = values.find(key); found != values.end()) return found->second;
  PlistValue value = storedValue(key, domain);
  values.emplace(key, value);
  return value;
}

void WBCachedPreferences::cacheValuesForKeys(const std::vector<std::string>& keys, const std::string& domain) {
  for (const std::string& key : keys) valueForKey(key, domain);
}

bool WBCachedPreferences::setValue(const PlistValue& value, const std::string& key, const std::string& domain) {
  {
    // The lock ends before the base setter is called, so the cache keeps the new value even when
    // that call returns false.
    std::lock_guard guard(syncLock_);
    cache_[domain][key] = value;
  }
  return WBUserPreferences::setValue(value, key, domain);
}

}  // namespace kavrell
