// FileCapturePreferences: an item's own capture preferences: leave it (or a folder's
// contents) out of captures, ignore its changes for a while after it was captured,
// delete it from disk once captured ("scrape"), and a folder's extra exclusion patterns.
// They live in the item's extended attribute "user.com.kavrell.prefs" as a property
// list (written in the binary format, any format read), at most 1024 bytes: a longer
// attribute is not read, so a longer one is refused when written.
//
// Symbolic links cannot carry user attributes on Linux: reading a link's preferences
// answers none, and writing them fails with "Cannot set capture preferences" (EPERM).
//
// Ownership and threads: plain value objects without locks, used on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WBPath.h"
#include "platform/PlistValue.h"
#include "processing/PatternFilterDef.h"

namespace kavrell {

class FileCapturePreferences {
 public:
  static constexpr const char* kAttributeName = "user.com.kavrell.prefs";
  static constexpr size_t kAttributeLimit = 1024;
  enum Option : int32_t {
    kNormal = 0,
    kExclude = 1,
    kExcludeContents = 2,
    kIgnoreChanges = 3,
    kScrape = 4,
    kScrapeContents = 5,
  };

  FileCapturePreferences() = default;
  explicit FileCapturePreferences(const PlistDictionary& properties);

  // The item's preferences; none when it has no attribute, or one that cannot be read
  // (longer than the limit, or malformed: logged).
  static std::optional<FileCapturePreferences> capturePreferencesForPath(const WBPath& path);
  // The preferences an attribute's bytes hold; none (logged) when malformed.
  static std::optional<FileCapturePreferences> fromAttributeData(const PlistData& data, const std::string& path);
  // Writes the attribute, or removes it when there is nothing to keep. Raises "IO"
  // "Cannot set capture preferences" (also when the attribute would exceed the limit)
  // or "Cannot clear capture preferences".
  void setPreferencesAtPath(const WBPath& path) const;

  PlistDictionary properties() const;
  std::optional<std::vector<std::string>> excludeFiltersAsStrings() const;
  std::string localizedDescription() const;

  bool ignoreChangesSince(const std::optional<PlistDate>& lastCapture, PlistDate now) const;
  bool ignoreChangesSince(const std::optional<PlistDate>& lastCapture) const;
  bool scrapeOption(int32_t option, const std::optional<PlistDate>& captured, PlistDate now) const;
  bool scrapeItemCaptured(const std::optional<PlistDate>& captured) const;
  bool scrapeContentCaptured(const std::optional<PlistDate>& captured) const;

  bool allArchives = false;
  bool ignoreBetween = false;
  bool scrapeImmediately = false;
  int32_t option = kNormal;
  uint32_t ignoreScale = 1;
  uint32_t scrapeScale = 2;
  int64_t ignoreDuration = 23;
  uint64_t ignoreFromMinute = 540;
  uint64_t ignoreToMinute = 1020;
  int64_t scrapeDuration = 31;
  std::vector<std::shared_ptr<PatternFilterDef>> excludeFilterDefs;
};

}  // namespace kavrell
