// RollingLayerPicker: picks layers for thinning by a rolling retention scheme. The layers
// of today and of the keep interval before it (keepCount units of keepScale) are kept as
// they are; before that, each tier that is on (day, week, fortnight, month, year) takes
// its count of whole periods, newest first, after a partial period that aligns it to the
// start of its calendar period; everything older forms one last period. Every period that
// holds two or more layers is picked as one range, so merging it leaves one layer.
// Dates are reckoned in the user's current calendar and time zone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/CalendarDate.h"
#include "catalog/layer/LayerPicker.h"

namespace kavrell {

class RollingLayerPicker : public LayerPicker {
 public:
  static constexpr const char* kClassName = "RollingLayerPicker";
  static constexpr const char* kKeepCountKey = "keepCount";
  static constexpr const char* kKeepScaleKey = "keepScale";
  // "tier%lu" with the tier number.
  static constexpr const char* kTierKeyFormat = "tier%lu";

  enum Tier : uint32_t { kDayTier = 0, kWeekTier = 1, kFortnightTier = 2, kMonthTier = 3, kYearTier = 4 };
  static constexpr size_t kTierCount = 5;

  RollingLayerPicker() = default;

  uint32_t keepCount() const { return keepCount_; }
  void setKeepCount(uint32_t count) { keepCount_ = count; }
  uint32_t keepScale() const { return keepScale_; }
  void setKeepScale(uint32_t scale) { keepScale_ = scale; }
  // Tier numbers past the year tier raise "Bug".
  bool hasTier(uint32_t tier) const { return layerCountForTier(tier) != 0; }
  uint32_t layerCountForTier(uint32_t tier) const;
  void setLayerCount(uint32_t count, uint32_t tier);

  // From the start of date's day back keepCount units of keepScale, to the start of date's day.
  DateInterval keepIntervalForDate(PlistDate date) const;
  // Six lists, newest first within each: one per tier (empty when the tier is off), then one
  // interval from the distant past to where the tiers end. Whole periods that would lie
  // wholly before the oldest dated layer are left out (they can hold no layer).
  std::vector<std::vector<DateInterval>> tierIntervalsForDate(PlistDate date) const;
  // Adds the run of layers dated in [start, end) when it holds at least two layers. Layers
  // without a date are passed over before the run and counted inside it. start must be
  // earlier than end (an assertion, "Bug", otherwise).
  void addLayersFrom(PlistDate start, PlistDate end);

  void pickLayers() override;
  LayerPickerRef copy() const override { return std::make_shared<RollingLayerPicker>(*this); }

  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

 private:
  std::optional<PlistDate> oldestLayerDate() const;

  uint32_t keepCount_ = 7;
  uint32_t keepScale_ = kScaleDay;
  std::array<uint32_t, kTierCount> layerTierCount_{};
};

}  // namespace kavrell
