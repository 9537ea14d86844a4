// ActionIntervalSchedule: fires every so many minutes, hours, days or weeks on a grid of
// elapsed seconds from an anchor date (so its wall-clock time moves with daylight saving).
#pragma once

#include "actions/ActionSchedule.h"

namespace kavrell {

class ActionIntervalSchedule : public ActionSchedule {
 public:
  static constexpr const char* kClassName = "ActionIntervalSchedule";
  static constexpr const char* kScaleKey = "scale";
  static constexpr const char* kFrequencyKey = "frequency";
  static constexpr const char* kAnchorKey = "anchor";
  // Scales: 0 minutes, 1 hours, 2 days, 3 weeks.
  static constexpr int32_t kMinutes = 0, kHours = 1, kDays = 2, kWeeks = 3;
  // Power requests need at least this interval, in seconds.
  static constexpr double kPowerRequestInterval = 1800;

  // Every day, anchored today at 01:00.
  ActionIntervalSchedule();

  int32_t intervalScale() const { return intervalScale_; }
  uint64_t intervalFrequency() const { return intervalFrequency_; }
  // Both setters clear the power requests when the interval no longer allows them.
  void setIntervalScale(int32_t scale);
  void setIntervalFrequency(uint64_t frequency);
  const std::optional<PlistDate>& anchorDate() const { return anchorDate_; }
  void setAnchorDate(std::optional<PlistDate> anchor) { anchorDate_ = anchor; }
  // Seconds of one unit (1 for a scale outside 0-3) and of the whole interval.
  double scaleInterval() const;
  double interval() const;

  // A scale of 0-3 and a frequency of at least 1.
  bool isValid() const override;
  std::string displayDescription() const override;
  using ActionSchedule::nextExecutionAfter;
  // The first point of the grid anchor + k * interval strictly after date; without an
  // anchor the grid starts at 2001-01-01 00:00:00 UTC.
  std::optional<PlistDate> nextExecutionAfter(PlistDate date, PlistDate now) const override;
  bool allowPowerRequests() const override { return interval() >= kPowerRequestInterval; }

  ActionScheduleRef copy() const override;
  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  void decodeFields(KeyedUnarchiver& coder) override;

 protected:
  bool equalFields(const ActionSchedule& other) const override;

 private:
  int32_t intervalScale_ = kDays;
  uint64_t intervalFrequency_ = 1;
  std::optional<PlistDate> anchorDate_;
};

}  // namespace kavrell
