/*
 * Turns a stored preview setting into a byte count: limitForKey reads the preference, asks for the
 * free space only if the value is a fraction, and passes both to QuickLookSizeLimit for the
 * arithmetic.
 */
#include "desktop/browser/model/QuickLookSizeLimit.h"

#include <sys/statfs.h>

#include <cmath>

#include "foundation/WBUserPreferences.h"

namespace kavrell {

int64_t QuickLookSizeLimit(std::optional<double> stored, double fallback, uint64_t freeBytes) {
  double value = stored && std::isfinite(*stored) && *stored > 0 ? *stored : fallback;
  // 60 gives 60,000,000 bytes; 0.05 with 2,000,000,000 bytes free gives 100,000,000.
  const double bytes = value >= 1 ? value * 1000000.0 : value * static_cast<double>(freeBytes);
  // A huge setting means no practical limit rather than an overflow.
  if (bytes >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(bytes);
}

QuickLookSizeLimits::QuickLookSizeLimits(std::shared_ptr<WBUserPreferences> preferences, std::string temporaryFolder)
    : preferences_(preferences ? std::move(preferences) : WBUserPreferences::sharedPreferences()),
      temporaryFolder_(std::move(temporaryFolder)) {}

int64_t QuickLookSizeLimits::limitForKey(const std::string& key, double fallback) const {
  const std::optional<double> stored = preferenceDoubleReading(preferences_->valueForKey(key, kDomain));
  // Free bytes are asked only when a fraction needs them.
  const double value = stored && std::isfinite(*stored) && *stored > 0 ? *stored : fallback;
  // The test above must choose the value just as QuickLookSizeLimit does, or a fraction would be
  // multiplied by this 0.
  return QuickLookSizeLimit(stored, fallback, value < 1 ? freeBytes() : 0);
}

uint64_t QuickLookSizeLimits::freeBytes() const {
  struct statfs stats {};
  // With 0 free bytes a fractional limit becomes 0.
  if (::statfs(temporaryFolder_.c_str(), &stats) != 0) return 0;
  const uint64_t unit = static_cast<uint64_t>(stats.f_frsize ? stats.f_frsize : stats.f_bsize);
  return static_cast<uint64_t>(stats.f_bfree) * unit;
}

}  // namespace kavrell
