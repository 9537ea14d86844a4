/*
 * Reads and writes values in one preference domain, turning a standard exception into a log line
 * and an empty or false answer, so callers need no try block.
 */
#include "monitor/model/MonitorValueStore.h"

#include "foundation/Logr.h"
#include "monitor/model/MonitorIdentity.h"

namespace kavrell {

namespace {
const std::string kDomain(monitor_identity::kPreferenceDomain);
}

MonitorValueStore::MonitorValueStore(std::shared_ptr<WBUserPreferences> preferences)
    : preferences_(std::move(preferences)) {}

PlistValue MonitorValueStore::valueForKey(const std::string& key) const {
  try {
    return preferences_->valueForKey(key, kDomain);
  } catch (const std::exception& e) {
    Logr::log(kLogCaution, e);
    return {};
  }
}

// False covers both a thrown error and the preferences' own refusal; only the former is logged
// here.
bool MonitorValueStore::setValue(const PlistValue& value, const std::string& key) {
  try {
    return preferences_->setValue(value, key, kDomain);
  } catch (const std::exception& e) {
    Logr::log(kLogCaution, e);
    return false;
  }
}

}  // namespace kavrell
