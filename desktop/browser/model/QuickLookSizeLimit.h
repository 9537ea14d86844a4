// QuickLookSizeLimit: the two limits of the preview copies, read from the client's
// preferences at each use. A stored value of 1 or more counts megabytes (1,000,000
// bytes); a value below 1 is that fraction of the free bytes of the volume that holds the
// temporary folder; 0, a negative value, a value that is no number or no value at all
// means the default. The result is truncated to whole bytes.
//
// Threads: any (the preferences are thread-safe; statfs is asked at each use).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kavrell {

class WBUserPreferences;

// The bytes a stored value means (see above).
int64_t QuickLookSizeLimit(std::optional<double> stored, double fallback, uint64_t freeBytes);

class QuickLookSizeLimits {
 public:
  static constexpr const char* kDomain = "com.kavrell.client";
  static constexpr const char* kCacheSizeLimitKey = "KLQuickLookCacheSizeLimit";
  static constexpr const char* kItemSizeLimitKey = "KLQuickLookItemSizeLimit";
  static constexpr double kCacheSizeLimitDefault = 0.05;
  static constexpr double kItemSizeLimitDefault = 60;

  // preferences: the shared ones when null. temporaryFolder: whose volume's free bytes
  // a fraction takes.
  QuickLookSizeLimits(std::shared_ptr<WBUserPreferences> preferences, std::string temporaryFolder);
  virtual ~QuickLookSizeLimits() = default;

  int64_t limitForKey(const std::string& key, double fallback) const;
  int64_t cacheSizeLimit() const { return limitForKey(kCacheSizeLimitKey, kCacheSizeLimitDefault); }
  int64_t itemSizeLimit() const { return limitForKey(kItemSizeLimitKey, kItemSizeLimitDefault); }

  // Free bytes of the temporary folder's volume (statfs: free blocks times the fragment
  // size); 0 when statfs fails.
  virtual uint64_t freeBytes() const;

 private:
  std::shared_ptr<WBUserPreferences> preferences_;
  std::string temporaryFolder_;
};

}  // namespace kavrell
