// RedundancyPicker: the state of the new-archive panel's redundancy picker: the
// correction scheme (always 0) and one of 33 redundancy levels, with what the chosen
// level costs in archive size and speed and how the picker shows it (ratio label,
// level indicators and their warning and critical marks, highlighted ticks).
//
// The level table is fixed: size is 100 + floor(100 × level / 32) percent, speed comes
// from measurements. Observable keys: "configurationIndex" (announced on every change).
// Threads: main thread only, like the panel that shows it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/KeyValueObserving.h"

namespace kavrell {

struct RedundancyLevel {
  unsigned level;
  unsigned sizePercent;   // archive size relative to one without redundancy
  unsigned speedPercent;  // relative speed
  bool highlighted;       // the level's tick mark is drawn highlighted
};

// The speed indicator's marks: a level indicator shows a value above `warning` in its
// warning colour and one above `critical` in its critical colour (so a fast level stays
// plain, a middling one is a warning, a slow one critical).
struct SpeedIndicatorMarks {
  unsigned warning;
  unsigned critical;
  bool operator==(const SpeedIndicatorMarks&) const = default;
};

class RedundancyPicker : public KeyValueObservable {
 public:
  static constexpr uint64_t kMaximumLevel = 32;

  // One row per level, 0 to 32.
  static const std::array<RedundancyLevel, kMaximumLevel + 1>& levelTable();
  // "none" for 0; otherwise level:32 reduced while both are even ("3:8", "1:32").
  static std::string amountLabelForLevel(uint64_t level);
  static SpeedIndicatorMarks speedIndicatorMarksForSpeed(unsigned speedPercent);
  // The ticks drawn highlighted: the highlighted levels of the table without level 0,
  // which the slider's own end mark already shows.
  static std::vector<unsigned> highlightedTicks();

  // The correction scheme; the panel sets 0, and the answer is always 0.
  uint64_t version() const { return 0; }
  void setVersion(uint64_t version) { storedVersion_ = version; }

  uint64_t configurationIndex() const { return index_; }
  // The level becomes the given one (levels above 32 become 32), or 0 when a non-zero
  // scheme was stored with setVersion.
  void setConfigurationIndex(uint64_t level);

  std::string amountLabel() const { return amountLabelForLevel(index_); }
  unsigned sizeLevel() const { return levelTable()[index_].sizePercent; }
  unsigned performanceLevel() const { return levelTable()[index_].speedPercent; }
  SpeedIndicatorMarks performanceMarks() const { return speedIndicatorMarksForSpeed(performanceLevel()); }

  const KeyPathRegistry& keyPathRegistry() const override;

 private:
  uint64_t storedVersion_ = 0;
  uint64_t index_ = 0;
};

}  // namespace kavrell
