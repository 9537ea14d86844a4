// WBUserPreferences: settings stored by key in named preference domains of the current
// user, read with type conversion, defaults and clamping. Changes are visible to later
// readers at once; changed domains are written out together a short delay (two
// seconds) after the first change of a batch, on the write-out queue (the main queue),
// and whatever is still pending when the object is destroyed.
// Any thread may read and write. Objects are held by shared_ptr (make_shared): the
// scheduled write-out holds only a weak reference.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/Dispatch.h"
#include "platform/PlistValue.h"
#include "platform/PreferencesStore.h"

namespace kavrell {

class WBUserPreferences : public std::enable_shared_from_this<WBUserPreferences> {
 public:
  static constexpr std::chrono::seconds kWriteOutDelay{2};

  static std::shared_ptr<WBUserPreferences> sharedPreferences();

  // Without a write-out queue the write-out runs on the main queue.
  explicit WBUserPreferences(std::shared_ptr<PreferencesStore> store = PreferencesStore::shared(),
                             DispatchQueue writeOutQueue = DispatchQueue(),
                             DispatchClock::duration writeOutDelay = kWriteOutDelay);
  virtual ~WBUserPreferences();
  WBUserPreferences(const WBUserPreferences&) = delete;
  WBUserPreferences& operator=(const WBUserPreferences&) = delete;

  // The stored value, or None. A domain whose file cannot be read raises, unless reads
  // of unreadable domains give defaults (then None, with one log line per failure).
  virtual PlistValue valueForKey(const std::string& key, const std::string& domain);
  PlistValue valueForKey(const std::string& key, const std::string& domain, const PlistValue& fallback);

  // The value's reading when it has one (a number, or a text that reads as one), else the default.
  bool boolForKey(const std::string& key, const std::string& domain, bool fallback = false);
  int64_t integerForKey(const std::string& key, const std::string& domain, int64_t fallback = 0);
  double doubleForKey(const std::string& key, const std::string& domain, double fallback = 0.0);
  int64_t integerForKey(const std::string& key, const std::string& domain, int64_t fallback, int64_t min, int64_t max);
  double doubleForKey(const std::string& key, const std::string& domain, double fallback, double min, double max);

  // Stores the value (None removes the key) and marks the domain modified; answers false
  // and changes nothing when the stored value is of the same kind and equal.
  virtual bool setValue(const PlistValue& value, const std::string& key, const std::string& domain);
  bool setBool(bool value, const std::string& key, const std::string& domain);
  bool setInteger(int64_t value, const std::string& key, const std::string& domain);
  bool setDouble(double value, const std::string& key, const std::string& domain);

  // Off by default. A program that must go on whatever its preferences files hold (the
  // client) turns it on; the file is never written over (its changes stay pending).
  void setReadsUnreadableDomainsAsDefaults(bool on) { unreadableAsDefaults_ = on; }
  // The stored value, raising for an unreadable domain whatever the setting above (for
  // callers that move values between domains).
  PlistValue strictValueForKey(const std::string& key, const std::string& domain);

  // Adds the domain to the pending write-out, scheduling one when none is pending.
  void domainNeedsSynchronization(const std::string& domain);
  // Writes out every modified domain now. A domain that cannot be written is logged
  // and its changes stay pending in the store for the next write-out.
  void synchronize();

 protected:
  // The store's own value, bypassing any cache.
  PlistValue storedValue(const std::string& key, const std::string& domain);
  // Guards the modified domains (and a subclass's cache).
  std::mutex syncLock_;

 private:
  void writeOut(bool logFailures);
  static void logUnreadableDomain(const std::string& domain, const std::exception& e);

  std::shared_ptr<PreferencesStore> store_;
  DispatchQueue writeOutQueue_;
  DispatchClock::duration writeOutDelay_;
  std::optional<std::set<std::string>> modifiedDomains_;
  std::atomic<bool> unreadableAsDefaults_{false};
};

// Readings of a value as the typed getters make them; none when the value has no such reading.
std::optional<bool> preferenceBoolReading(const PlistValue& value);
std::optional<int64_t> preferenceIntegerReading(const PlistValue& value);
std::optional<double> preferenceDoubleReading(const PlistValue& value);

}  // namespace kavrell
