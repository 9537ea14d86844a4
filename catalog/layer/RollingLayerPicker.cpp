#include "catalog/layer/RollingLayerPicker.h"

#include <unicode/calendar.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "foundation/KLException.h"

namespace kavrell {
namespace {

constexpr const char* kTierPeriodNames[RollingLayerPicker::kTierCount] = {"day", "week", "fortnight", "month", "year"};

// The fields of a date in the user's current calendar (the calendar the date arithmetic uses).
class CalendarFields {
 public:
  explicit CalendarFields(PlistDate date) : calendar_(calendarAt(date)) {}

  // Days from the first day of the date's week.
  int32_t daysIntoWeek() const { return (get(UCAL_DAY_OF_WEEK) - int32_t(calendar_->getFirstDayOfWeek()) + 7) % 7; }
  int32_t daysIntoMonth() const { return get(UCAL_DATE) - calendar_->getMinimum(UCAL_DATE); }
  int32_t daysIntoYear() const { return get(UCAL_DAY_OF_YEAR) - calendar_->getMinimum(UCAL_DAY_OF_YEAR); }
  // 1-based ordinal of the date's day in its era. The era's first day lies far outside
  // the range of dates, so it is reckoned by the calendar alone.
  int64_t ordinalDayInEra() const {
    std::unique_ptr<icu::Calendar> eraStart(calendar_->clone());
    const int32_t era = get(UCAL_ERA);
    eraStart->clear();
    eraStart->set(UCAL_ERA, era);
    eraStart->set(UCAL_YEAR, eraStart->getMinimum(UCAL_YEAR));
    UErrorCode status = U_ZERO_ERROR;
    const int32_t firstDay = eraStart->get(UCAL_JULIAN_DAY, status);
    if (U_FAILURE(status)) {
      throw KLException(KLException::Date, "calendar field failed").setDetail(PlistValue(u_errorName(status)), "Status");
    }
    return int64_t(get(UCAL_JULIAN_DAY)) - firstDay + 1;
  }

 private:
  static std::unique_ptr<icu::Calendar> calendarAt(PlistDate date) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    if (U_FAILURE(status) || !calendar) {
      throw KLException(KLException::Date, "no calendar").setDetail(PlistValue(u_errorName(status)), "Status");
    }
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
    calendar->setTime(UDate(ms), status);
    return calendar;
  }
  int32_t get(UCalendarDateFields field) const {
    UErrorCode status = U_ZERO_ERROR;
    int32_t value = calendar_->get(field, status);
    if (U_FAILURE(status)) {
      throw KLException(KLException::Date, "calendar field failed").setDetail(PlistValue(u_errorName(status)), "Status");
    }
    return value;
  }

  std::unique_ptr<icu::Calendar> calendar_;
};

// Days from the start of the tier's period containing date back to date.
int64_t alignmentDays(uint32_t tier, PlistDate date) {
  const CalendarFields fields(date);
  switch (tier) {
    case RollingLayerPicker::kWeekTier: return fields.daysIntoWeek();
    case RollingLayerPicker::kFortnightTier: {
      // Fortnights start on the weeks whose first day has an even ordinal day in the era.
      const int64_t k = fields.daysIntoWeek();
      return (fields.ordinalDayInEra() - k) % 2 != 0 ? k + 7 : k;
    }
    case RollingLayerPicker::kMonthTier: return fields.daysIntoMonth();
    case RollingLayerPicker::kYearTier: return fields.daysIntoYear();
    default: return 0;
  }
}

// date moved back by one step of the tier's period.
PlistDate oneStepBack(uint32_t tier, PlistDate date) {
  switch (tier) {
    case RollingLayerPicker::kDayTier: return dateOffsetBy(date, 1, true, kScaleDay);
    case RollingLayerPicker::kWeekTier: return dateOffsetBy(date, 1, true, kScaleWeek);
    case RollingLayerPicker::kFortnightTier: return dateOffsetBy(date, 2, true, kScaleWeek);
    case RollingLayerPicker::kMonthTier: return dateOffsetBy(date, 1, true, kScaleMonth);
    default: return dateOffsetBy(date, 1, true, kScaleYear);
  }
}

KLException invalidTier(uint32_t tier) {
  return KLException(KLException::Bug, "invalid layer tier").setDecimalDetail(long(tier), "tier");
}

std::string tierKey(size_t tier) {
  char key[16];
  std::snprintf(key, sizeof key, RollingLayerPicker::kTierKeyFormat, static_cast<unsigned long>(tier));
  return key;
}

}  // namespace

uint32_t RollingLayerPicker::layerCountForTier(uint32_t tier) const {
  if (tier >= kTierCount) throw invalidTier(tier);
  return layerTierCount_[tier];
}

void RollingLayerPicker::setLayerCount(uint32_t count, uint32_t tier) {
  if (tier >= kTierCount) throw invalidTier(tier);
  layerTierCount_[tier] = count;
}

DateInterval RollingLayerPicker::keepIntervalForDate(PlistDate date) const {
  const PlistDate end = startOfDay(date);
  // The calendar arithmetic takes 32-bit counts; a keep that long reaches past any date anyway.
  const long count = long(std::min<uint32_t>(keepCount_, std::numeric_limits<int32_t>::max()));
  return DateInterval(dateOffsetBy(end, count, true, keepScale_), end);
}

std::optional<PlistDate> RollingLayerPicker::oldestLayerDate() const {
  std::optional<PlistDate> oldest;
  for (const LayerPickingRef& layer : layers()) oldest = EarlierOfDates(oldest, layer->sessionDate());
  return oldest;
}

std::vector<std::vector<DateInterval>> RollingLayerPicker::tierIntervalsForDate(PlistDate date) const {
  std::vector<std::vector<DateInterval>> result(kTierCount + 1);
  const std::optional<PlistDate> floor = oldestLayerDate();
  PlistDate a = keepIntervalForDate(date).startDate();
  for (uint32_t tier = 0; tier < kTierCount; ++tier) {
    if (!hasTier(tier)) continue;
    std::vector<DateInterval>& intervals = result[tier];
    if (const int64_t k = alignmentDays(tier, a); k > 0) {
      const PlistDate start = dateOffsetBy(a, long(k), true, kScaleDay);
      intervals.emplace_back(start, a);
      a = start;
    }
    for (uint32_t i = 0; i < layerTierCount_[tier]; ++i) {
      // Periods wholly before the oldest dated layer hold no layer: a huge count ends here.
      if (floor && a <= *floor) break;
      const PlistDate start = oneStepBack(tier, a);
      intervals.emplace_back(start, a);
      a = start;
    }
  }
  result[kTierCount].emplace_back(PlistDate::min(), a);
  return result;
}

void RollingLayerPicker::addLayersFrom(PlistDate start, PlistDate end) {
  if (!(start < end)) {
    KLThrowAssert("addLayersFrom", kClassName, __FILE__, __LINE__, "beginDate not before endDate");
  }
  const auto& layers = this->layers();
  size_t first = 0;
  while (first < layers.size()) {
    std::optional<PlistDate> date = layers[first]->sessionDate();
    if (date && *date >= start) break;
    ++first;
  }
  size_t past = first;
  while (past < layers.size()) {
    std::optional<PlistDate> date = layers[past]->sessionDate();
    if (date && *date >= end) break;
    ++past;
  }
  if (past - first >= 2) addRange({first, past - first});
}

void RollingLayerPicker::pickLayers() {
  // Without a dated layer no period can start a run.
  if (!oldestLayerDate()) return;
  for (const std::vector<DateInterval>& intervals : tierIntervalsForDate(now())) {
    for (const DateInterval& interval : intervals) addLayersFrom(interval.startDate(), interval.endDate());
  }
}

std::string RollingLayerPicker::description() const {
  std::string text = LayerPicker::description() + " keep " + std::to_string(keepCount_) + "/" + std::to_string(keepScale_);
  for (size_t tier = 0; tier < kTierCount; ++tier) {
    if (layerTierCount_[tier]) text += " " + std::to_string(layerTierCount_[tier]) + " " + kTierPeriodNames[tier];
  }
  return text;
}

void RollingLayerPicker::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeInt64(keepCount_, kKeepCountKey);
  coder.encodeInt64(keepScale_, kKeepScaleKey);
  for (size_t tier = 0; tier < kTierCount; ++tier) coder.encodeInt64(layerTierCount_[tier], tierKey(tier));
}

PlistObjectRef RollingLayerPicker::decode(KeyedUnarchiver& coder) {
  auto picker = std::make_shared<RollingLayerPicker>();
  picker->keepCount_ = uint32_t(coder.decodeInt64(kKeepCountKey));
  // A stored scale below a day is taken as months.
  const int64_t scale = coder.decodeInt64(kKeepScaleKey);
  picker->keepScale_ = scale < kScaleDay ? uint32_t(kScaleMonth) : uint32_t(scale);
  for (size_t tier = 0; tier < kTierCount; ++tier) picker->layerTierCount_[tier] = uint32_t(coder.decodeInt64(tierKey(tier)));
  return picker;
}

}  // namespace kavrell
