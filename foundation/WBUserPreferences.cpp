/*
 * Reads and writes typed settings over a preferences store. The typed getters go through the
 * virtual valueForKey, hand the result to one of three converters, and use the fallback when the
 * converter gives nothing. The setters end in setValue, which compares with the store, writes the
 * new value there and marks the domain. The first mark of a batch creates the set of modified
 * domains and schedules one write-out, later marks join that set, and writeOut takes the set under
 * syncLock_ but writes after releasing it.
 */
#include "foundation/WBUserPreferences.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "foundation/Logr.h"

namespace kavrell {

namespace {

// Text after leading white space.
const char* skipSpace(const std::string& text) {
  // The result points into the argument's own buffer, so it is valid only as long as that string
  // lives unchanged. The cast matters for bytes above 127, which as negative numbers would be
  // undefined input for isspace.
  const char* p = text.c_str();
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Numbers of every kind are one class; booleans, as their own class, are apart.
int valueClass(const PlistValue& value) {
  switch (value.kind()) {
    case PlistValue::Kind::Integer:
    case PlistValue::Kind::Unsigned:
    case PlistValue::Kind::Real:
      return int(PlistValue::Kind::Integer);
    default:
      return int(value.kind());
  }
}

}  // namespace

std::optional<bool> preferenceBoolReading(const PlistValue& value) {
  if (value.isNumber()) return value.boolValue();
  if (!value.isString()) return std::nullopt;
  // A text is true when it starts (after blanks, a sign and zeros) with Y, T or a digit 1-9.
  const char* p = skipSpace(*value.string());
  if (*p == '+' || *p == '-') ++p;
  while (*p == '0') ++p;
  // Any text has a reading, so the fallback is not used for one: "NO", "0" and the empty text are
  // false even with a fallback of true. " 0012" stops at the 1 and is true.
  return *p == 'Y' || *p == 'y' || *p == 'T' || *p == 't' || (*p >= '1' && *p <= '9');
}

std::optional<int64_t> preferenceIntegerReading(const PlistValue& value) {
  if (value.isNumber()) {
    if (value.kind() == PlistValue::Kind::Real) {
      double d = value.realValue();
      if (std::isnan(d)) return 0;
      // The bound is 2^63, the first double above INT64_MAX. Values at or beyond it are saturated
      // before the cast, because converting an out-of-range double is undefined.
      return d >= 9.2233720368547758e18 ? INT64_MAX : d <= -9.2233720368547758e18 ? INT64_MIN : int64_t(d);
    }
    if (value.kind() == PlistValue::Kind::Unsigned && value.unsignedValue() > uint64_t(INT64_MAX)) return INT64_MAX;
    return value.intValue();
  }
  if (!value.isString()) return std::nullopt;
  const char* p = skipSpace(*value.string());
  char* end = nullptr;
  errno = 0;
  long long parsed = strtoll(p, &end, 10);
  // strtoll stops at the first character that is no digit, so "2.5e3" reads as 2. With no digits
  // at all, as in "many", end stays at p and the caller's fallback applies.
  if (end == p) return std::nullopt;
  return int64_t(parsed);  // out-of-range texts saturate
}

std::optional<double> preferenceDoubleReading(const PlistValue& value) {
  if (value.isNumber()) return value.realValue();
  if (!value.isString()) return std::nullopt;
  const char* p = skipSpace(*value.string());
  const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
  if (!isdigit(static_cast<unsigned char>(*digits)) && *digits != '.') return std::nullopt;  // no "inf" or "nan"
  char* end = nullptr;
  double parsed = strtod(p, &end);
  // A lone "." passes the test above but converts nothing, so it ends here without a reading.
  if (end == p) return std::nullopt;
  return parsed;
}

std::shared_ptr<WBUserPreferences> WBUserPreferences::sharedPreferences() {
  static std::shared_ptr<WBUserPreferences> shared = std::make_shared<WBUserPreferences>();
  return shared;
}

WBUserPreferences::WBUserPreferences(std::shared_ptr<PreferencesStore> store, DispatchQueue writeOutQueue,
                                     DispatchClock::duration writeOutDelay)
    : store_(std::move(store)), writeOutQueue_(std::move(writeOutQueue)), writeOutDelay_(writeOutDelay) {}

WBUserPreferences::~WBUserPreferences() {
  // Changes of the last batch are not lost when the owner goes before its write-out ran.
  // This may run while the process exits, after the logger is gone: failures go to stderr.
  writeOut(false);
}

PlistValue WBUserPreferences::storedValue(const std::string& key, const std::string& domain) {
  if (!unreadableAsDefaults_) return store_->value(key, domain);
  try {
    return store_->value(key, domain);
  } catch (const std::exception& e) {
    logUnreadableDomain(domain, e);
    return PlistValue();
  }
}

PlistValue WBUserPreferences::strictValueForKey(const std::string& key, const std::string& domain) {
  return store_->value(key, domain);
}

void WBUserPreferences::logUnreadableDomain(const std::string& domain, const std::exception& e) {
  static std::mutex lock;
  static auto* logged = new std::set<std::string>;  // read by threads until the process ends
  {
    std::lock_guard guard(lock);
    // The key joins domain and message: the same failure is reported once per process, while a
    // different message for the same domain is reported again. The lock is released before the
    // logging starts.
    if (!logged->insert(domain + "\n" + e.what()).second) return;
  }
  LogLine line = Logr::log(kLogWarning, "Preferences " + domain + " cannot be read; their defaults apply");
  Logr::log(kLogDetails, line, e);
}

PlistValue WBUserPreferences::valueForKey(const std::string& key, const std::string& domain) {
  return storedValue(key, domain);
}

PlistValue WBUserPreferences::valueForKey(const std::string& key, const std::string& domain, const PlistValue& fallback) {
  PlistValue value = valueForKey(key, domain);
  return value.isNone() ? fallback : value;
}

bool WBUserPreferences::boolForKey(const std::string& key, const std::string& domain, bool fallback) {
  return preferenceBoolReading(valueForKey(key, domain)).value_or(fallback);
}

int64_t WBUserPreferences::integerForKey(const std::string& key, const std::string& domain, int64_t fallback) {
  return preferenceIntegerReading(valueForKey(key, domain)).value_or(fallback);
}

double WBUserPreferences::doubleForKey(const std::string& key, const std::string& domain, double fallback) {
  return preferenceDoubleReading(valueForKey(key, domain)).value_or(fallback);
}

int64_t WBUserPreferences::integerForKey(const std::string& key, const std::string& domain, int64_t fallback,
                                         int64_t min, int64_t max) {
  // The fallback is clamped too: a missing key with fallback 12 and range 1 to 8 gives 8. If min
  // exceeds max, max wins because it is applied last.
  int64_t value = integerForKey(key, domain, fallback);
  if (value < min) value = min;
  if (value > max) value = max;
  return value;
}

double WBUserPreferences::doubleForKey(const std::string& key, const std::string& domain, double fallback, double min,
                                       double max) {
  double value = doubleForKey(key, domain, fallback);
  // NaN compares false with both bounds and would pass through the clamping. The fallback returned
  // here is not clamped.
  if (std::isnan(value)) return fallback;
  if (value < min) value = min;
  if (value > max) value = max;
  return value;
}

bool WBUserPreferences::setValue(const PlistValue& value, const std::string& key, const std::string& domain) {
  // The comparison is with the store, not with valueForKey, which a subclass may answer from a
  // cache. If the read raises, nothing has been changed yet.
  PlistValue stored = storedValue(key, domain);
  if (valueClass(stored) == valueClass(value) && stored == value) return false;
  store_->setValue(key, domain, value);
  // Marking comes after storing. In the other order a write-out could take the mark before the
  // value was in the store, and the change would be left without a scheduled write-out.
  domainNeedsSynchronization(domain);
  return true;
}

bool WBUserPreferences::setBool(bool value, const std::string& key, const std::string& domain) {
  return setValue(PlistValue(value), key, domain);
}

bool WBUserPreferences::setInteger(int64_t value, const std::string& key, const std::string& domain) {
  return setValue(PlistValue(value), key, domain);
}

bool WBUserPreferences::setDouble(double value, const std::string& key, const std::string& domain) {
  return setValue(PlistValue(value), key, domain);
}

void WBUserPreferences::domainNeedsSynchronization(const std::string& domain) {
  std::lock_guard guard(syncLock_);
  // An engaged set means that a write-out is already due, so further changes schedule nothing.
  // Emptying it must therefore also reset the optional, as writeOut does.
  if (!modifiedDomains_) {
    modifiedDomains_.emplace();
    std::weak_ptr<WBUserPreferences> weak = weak_from_this();
    DispatchQueue queue = writeOutQueue_ ? writeOutQueue_ : DispatchQueue::main();
    queue.after(writeOutDelay_, [weak] {
      if (auto self = weak.lock()) self->synchronize();
    });
  }
  modifiedDomains_->insert(domain);
}

void WBUserPreferences::synchronize() { writeOut(true); }

void WBUserPreferences::writeOut(bool logFailures) {
  std::set<std::string> domains;
  {
    std::lock_guard guard(syncLock_);
    if (!modifiedDomains_) return;
    // Taking the set and resetting it under one lock lets a change made during the writing open a
    // new batch. A timer that fires after an explicit synchronize finds no set and returns, or
    // writes a newer batch early.
    domains = std::move(*modifiedDomains_);
    modifiedDomains_.reset();
  }
  for (const std::string& domain : domains) {
    // Catching inside the loop lets the remaining domains be written after one fails, and keeps
    // exceptions of the store from leaving the destructor.
    try {
      store_->synchronize(domain);
    } catch (const std::exception& e) {
      if (logFailures) Logr::log(kLogFailure, e);
      else fprintf(stderr, "preferences of %s not written: %s\n", domain.c_str(), e.what());
    }
  }
}

}  // namespace kavrell
