/*
 * Keeps the chosen redundancy level and derives its cost, ratio label and indicator marks, using a
 * table built once. A level set directly or through its key passes through one setter that bounds
 * and announces it. The accessors index the table without a check, so that bound is what keeps
 * them inside it.
 */
#include "desktop/shell/model/RedundancyPicker.h"

#include <algorithm>

namespace kavrell {

namespace {

// Multiplies before dividing, so the fraction is dropped once, at the end: level 31 gives 3100 /
// 32 = 96, hence 196.
constexpr unsigned sizeForLevel(unsigned level) { return 100 + 100 * level / 32; }

// Speeds measured per level; the table below pairs them with the computed sizes.
constexpr std::array<unsigned, RedundancyPicker::kMaximumLevel + 1> kSpeeds = {
    100, 90, 96, 75, 97, 65, 76, 57, 97, 51, 66, 46, 78, 41, 58, 37, 73,
    35,  51, 33, 67, 31, 45, 28, 63, 27, 41, 25, 59, 24, 38, 23, 54};

constexpr bool isHighlightedLevel(unsigned level) { return level == 0 || level == 2 || level == 4 || level == 8; }

}  // namespace

const std::array<RedundancyLevel, RedundancyPicker::kMaximumLevel + 1>& RedundancyPicker::levelTable() {
  static const auto table = [] {
    std::array<RedundancyLevel, kMaximumLevel + 1> rows{};
    for (unsigned level = 0; level <= kMaximumLevel; ++level) {
      rows[level] = {level, sizeForLevel(level), kSpeeds[level], isHighlightedLevel(level)};
    }
    return rows;
  }();
  return table;
}

std::string RedundancyPicker::amountLabelForLevel(uint64_t level) {
  if (level == 0) return "none";
  uint64_t numerator = level;
  uint64_t denominator = kMaximumLevel;
  // Halving is enough for lowest terms since 32 is a power of two: 12:32 becomes 6:16, then 3:8.
  while (numerator % 2 == 0 && denominator % 2 == 0) {
    numerator /= 2;
    denominator /= 2;
  }
  return std::to_string(numerator) + ":" + std::to_string(denominator);
}

// Table speeds reach 100 at most, so a mark of 100 is not exceeded; 65 passes a warning mark of 0
// but not 100, while 46 passes the critical mark of 1.
SpeedIndicatorMarks RedundancyPicker::speedIndicatorMarksForSpeed(unsigned speedPercent) {
  if (speedPercent >= 75) return {100, 100};
  if (speedPercent >= 50) return {0, 100};
  return {0, 1};
}

std::vector<unsigned> RedundancyPicker::highlightedTicks() {
  std::vector<unsigned> ticks;
  for (const RedundancyLevel& row : levelTable()) {
    if (row.highlighted && row.level != 0) ticks.push_back(row.level);
  }
  return ticks;
}

void RedundancyPicker::setConfigurationIndex(uint64_t level) {
  // A scheme stored earlier wins over the level; setVersion itself leaves the index as it is until
  // the next call here.
  uint64_t chosen = storedVersion_ != 0 ? 0 : std::min(level, kMaximumLevel);
  willChangeValueForKey("configurationIndex");
  index_ = chosen;
  didChangeValueForKey("configurationIndex");
}

const KeyPathRegistry& RedundancyPicker::keyPathRegistry() const {
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("RedundancyPicker");
    r.value<RedundancyPicker>(
        "configurationIndex", [](const RedundancyPicker& p) { return p.configurationIndex(); },
        [](RedundancyPicker& p, const PlistValue& v) { p.setConfigurationIndex(v.unsignedValue()); });
    return r;
  }();
  return registry;
}

}  // namespace kavrell
