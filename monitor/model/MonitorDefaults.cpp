/*
 * Reads and writes the monitor's settings through the shared preferences, with a fixed table
 * answering for keys that have no stored value. Reads pass through readStored() and the property
 * writes through store(), which log a failure and carry on. The client's writes take their own
 * path: mapped keys are converted to their property's type first, while other keys go to the store
 * untouched.
 */
#include "monitor/model/MonitorDefaults.h"

#include <map>

#include "foundation/Logr.h"
#include "monitor/model/MonitorIdentity.h"

namespace kavrell {
namespace {

// Built once on first use and never freed, so it stays valid for callers that run during the
// program's exit. A key missing here, such as kShowStatusMenu, has no registered value and reads
// as false or 0 through its property.
const std::map<std::string, PlistValue>& registeredTable() {
  static const auto* table = new std::map<std::string, PlistValue>{
      {MonitorDefaults::kShowMonitorOnStart, PlistValue(true)},
      {MonitorDefaults::kHideMonitorWhenComplete, PlistValue(true)},
      {MonitorDefaults::kSpacesJoinAll, PlistValue(true)},
      {"KLShowStatusIndicatorInStatusMenu", PlistValue(true)},
      {MonitorDefaults::kShowActivityOnActivate, PlistValue(true)},
      {"KLStatusMinimunCaptureInterval", PlistValue(21600.0)},
      {"KLStatusMinimunVerifyInterval", PlistValue(86400.0)},
      {"KLStatusCaptureWarningIntervals", PlistValue(int64_t(3))},
      {"KLStatusCaptureTruantIntervals", PlistValue(int64_t(7))},
      {"KLStatusVerifyWarningIntervals", PlistValue(int64_t(8))},
      {"KLStatusVerifyTruantIntervals", PlistValue(int64_t(16))},
      {"KLStatusFreeWarning", PlistValue(0.91)},
      {"KLStatusFreeCritical", PlistValue(0.96)},
  };
  return *table;
}

}  // namespace

MonitorDefaults::MonitorDefaults(std::shared_ptr<WBUserPreferences> preferences)
    : preferences_(std::move(preferences)) {}

const std::string& MonitorDefaults::domain() {
  static const std::string name(monitor_identity::kPreferenceDomain);
  return name;
}

PlistValue MonitorDefaults::registeredValue(const std::string& key) {
  auto found = registeredTable().find(key);
  return found == registeredTable().end() ? PlistValue() : found->second;
}

// Compares text, not pointers, since key is a std::string. kLocalNotifications and
// kShowActivityOnActivate are not in the list, so the client's writes to them are stored as given.
bool MonitorDefaults::isMappedKey(const std::string& key) {
  for (const char* mapped : {kAccessoryApp, kRegularAppMode, kShowMonitorOnStart, kHideMonitorWhenComplete,
                             kSpacesJoinAll, kShowStatusMenu}) {
    if (key == mapped) return true;
  }
  return false;
}

const std::vector<std::string>& MonitorDefaults::obsoleteKeys() {
  static const auto* keys = new std::vector<std::string>{
      "KLShowActionDetails",         "KLArchiveStatusSizeViewMode", "KLMonitorWindowLocation",
      "KLMonitorWindowLocation.width", "KLMonitorWindowLocation.x",   "KLMonitorWindowLocation.y",
      "KLStatusWindowLocation",      "KLStatusWindowLocation.width", "KLStatusWindowLocation.x",
      "KLStatusWindowLocation.y",    "KLStatusWindowVisible",       "KLStatusWindowState"};
  return *keys;
}

// Stored notice choices are kept whole: a dictionary holding only ActionStarted gains neither of
// the two defaults.
void MonitorDefaults::prepareAtLaunch() {
  if (readStored(kLocalNotifications).isNone()) {
    store(PlistValue(PlistDictionary{{"ActionIncomplete", PlistValue(true)}, {"NeedsRepair", PlistValue(true)}}),
          kLocalNotifications);
  }
  for (const std::string& key : obsoleteKeys()) {
    // Writes only for keys that are present; storing a none value removes the key.
    if (!readStored(key).isNone()) store(PlistValue(), key);
  }
}

// A missing key and a failed read both give none, so callers cannot tell them apart.
PlistValue MonitorDefaults::readStored(const std::string& key) {
  try {
    return preferences_->valueForKey(key, domain());
  } catch (const std::exception& e) {
    // A damaged defaults file reads as no values; the monitor goes on with its defaults.
    Logr::log(kLogCaution, Logr::log(kLogCaution, "The monitor's defaults could not be read"), e);
    return PlistValue();
  }
}

PlistValue MonitorDefaults::valueForKey(const std::string& key) {
  PlistValue stored = readStored(key);
  // Tests for none, not for false: a stored false for kShowMonitorOnStart wins over the registered
  // true.
  return stored.isNone() ? registeredValue(key) : stored;
}

PlistValue MonitorDefaults::storedValueForKey(const std::string& key) { return readStored(key); }

// Drops the store's reply and logs what it raises; callers learn nothing of the outcome.
void MonitorDefaults::store(const PlistValue& value, const std::string& key) {
  try {
    preferences_->setValue(value, key, domain());
  } catch (const std::exception& e) {
    Logr::log(kLogCaution, Logr::log(kLogCaution, "A monitor default could not be stored"), e);
  }
}

bool MonitorDefaults::setComponentPreference(const PlistValue& value, const std::string& key) {
  if (isMappedKey(key)) {
    // Through the property: its type, whatever number kind the client sent.
    if (value.isNone()) store(value, key);
    else if (key == kRegularAppMode) store(PlistValue(value.intValue()), key);
    else store(PlistValue(value.boolValue()), key);
    // Answers true even when nothing changed, for instance when a key already cleared is cleared
    // again.
    return true;
  }
  try {
    // Here the store's own reply goes back, which is false when the same value is written twice.
    return preferences_->setValue(value, key, domain());
  } catch (const std::exception& e) {
    Logr::log(kLogCaution, Logr::log(kLogCaution, "A monitor default could not be stored"), e);
    return false;
  }
}

}  // namespace kavrell
