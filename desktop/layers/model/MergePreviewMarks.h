// MergePreviewMarks: the simulated layer marks of the merge preview's small calendar.
// Walking the retention tiers up to the highlighted one, it makes dates as the tiers
// before it would leave them (P a day in the keep period, one a day, one per merged
// period), jittered from a table of 25 values, and groups the highlighted tier's marks
// per period for the merge animation. Plus the preview's small rules: outline widths,
// corner radius, appearance pace and when the preview's width changes.
//
// Pure functions of their inputs and the process's calendar settings; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/CalendarDate.h"

namespace kavrell {

// The jitter table: 25 uniform values in [-0.5, 0.5] drawn from a 32-bit random source.
// The views make one per process from a real source; tests seed theirs.
class MergePreviewJitter {
 public:
  static constexpr size_t kCount = 25;
  explicit MergePreviewJitter(const std::function<uint32_t()>& random);
  double at(size_t counter) const { return values_[counter % kCount]; }

 private:
  std::array<double, kCount> values_{};
};

struct MergePreviewMark {
  PlistDate date;
  bool highlighted = false;
  // The number whose layer tint colours a highlighted mark (n + n/8); -1: grey.
  int64_t colourNumber = -1;
};

struct MergePreviewMarkSet {
  std::vector<MergePreviewMark> marks;  // ascending by date
  // Indexes into marks: one group per period of the highlighted tier holding two or
  // more marks, each ascending, the groups by their first date.
  std::vector<std::vector<size_t>> animatedGroups;
};

struct MergePreviewInput {
  double width = 0;
  int highlightTier = -1;  // -1 keep, 0 day ... 4 year; below -1: nothing
  PlistDate anchorDate;
  std::optional<DateInterval> keepInterval;
  std::vector<std::vector<DateInterval>> tierIntervals;  // day ... year, then the remainder
  std::function<bool(int tier)> hasTier;
};

// At most this many marks are made, however long the periods (a keep of centuries).
inline constexpr size_t kMergePreviewMarkLimit = 20000;

MergePreviewMarkSet makeMergePreviewMarks(const MergePreviewInput& input, const MergePreviewJitter& jitter);

// The intervals of a tier: the keep tier's runs from the keep interval's start to the
// anchor date (none without a keep interval).
std::vector<DateInterval> mergePreviewIntervalsForTier(const MergePreviewInput& input, int tier);

// round((min + (max - min)(width - 130)/510) * resolution) / resolution.
double mergePreviewScaledWidth(double width, double minimum, double maximum, double resolution);
// Seconds between two revealed marks: 0.8 s over all of them, within 0.025 ... 0.2.
double mergePreviewAppearanceInterval(size_t animatedMarks);
// The new width constant from the current one and the widths for the union's duration
// (w1) and one and a half times it (w15).
double mergePreviewWidth(double current, double w1, double w15);

}  // namespace kavrell
