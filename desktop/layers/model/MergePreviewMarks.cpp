/*
 * Produces the dates, colours and merge groups of the preview's marks, plus its sizing rules.
 * makeMergePreviewMarks() walks the tiers in ascending order, and a Walker turns each interval
 * into dates while carrying the jitter and colour counters from one interval to the next. The
 * highlighted tier is filled in the pattern of the last tier before it that is on. Groups are kept
 * as dates until all marks are sorted, and then turned into indexes.
 */
#include "desktop/layers/model/MergePreviewMarks.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kavrell {
namespace {

constexpr double kDaySeconds = 86400;

PlistDate plus(PlistDate date, double seconds) {
  return date + std::chrono::duration_cast<PlistDate::duration>(std::chrono::duration<double>(seconds));
}

// Day starts from the interval's start on while the interval holds them.
template <class Visit>
void forEachDayStart(const DateInterval& interval, size_t limit, Visit visit) {
  PlistDate day = interval.startDate();
  for (size_t k = 0; k < limit && interval.enclosesDate(day); ++k) {
    visit(day);
    // Steps by calendar day and snaps to its start, so days of 23 or 25 hours stay aligned. The
    // first visit is the interval's own start, whatever its time.
    const PlistDate next = startOfDay(dateOffsetBy(day, 1, kScaleDay));
    // Ends the walk if the calendar fails to advance, which would otherwise repeat the same day up
    // to the limit.
    if (next <= day) break;
    day = next;
  }
}

bool oddDayOfEra(PlistDate date) {
  // Rounded because clock changes leave the difference an hour or so off a whole number of days.
  const double days = std::chrono::duration<double>(startOfDay(date) - startOfEra(date)).count() / kDaySeconds;
  return int64_t(std::llround(days)) % 2 != 0;
}

struct Walker {
  const MergePreviewInput& input;
  const MergePreviewJitter& jitter;
  double step = 0;
  double amplitude = 0;
  double offset = 0;
  int perDay = 1;
  size_t counter = 0;
  int64_t colours = 0;
  std::vector<MergePreviewMark> marks;

  // Each call takes the next table value, so the order of calls decides which mark gets which
  // shift. With values within ±0.5 and an amplitude of 2/3 step, a mark moves at most a third of a
  // step and neighbours in a day cannot swap.
  double nextJitter() { return jitter.at(counter++) * amplitude; }
  size_t room() const { return kMergePreviewMarkLimit - std::min(kMergePreviewMarkLimit, marks.size()); }

  std::vector<PlistDate> datesFor(const DateInterval& interval, int mode, int tier) {
    std::vector<PlistDate> dates;
    if (mode == -1) {
      forEachDayStart(interval, room(), [&](PlistDate day) {
        for (int k = 1; k <= perDay; ++k) dates.push_back(plus(day, k * step));
      });
      // Hands out the jitter from the latest date back to the earliest.
      for (auto it = dates.rbegin(); it != dates.rend(); ++it) *it = plus(*it, nextJitter());
    } else if (mode == 0) {
      forEachDayStart(interval, room(), [&](PlistDate day) { dates.push_back(plus(day, nextJitter() + offset)); });
    } else if (mode == tier) {
      // A tier that is not highlighted leaves one mark per interval, placed on the interval's last
      // day.
      dates.push_back(plus(interval.endDate(), nextJitter() + offset - kDaySeconds));
    } else {
      CalendarMatch match{.hour = 1, .minute = 30, .second = 0};
      if (mode == 3) {
        match.dayOfMonth = 1;
      } else {
        // Matches a week apart differ by seven days and so in parity; the odd day test below
        // thereby keeps every second one for mode 2.
        match.weekday = 1;
      }
      CalendarSearch search(4000);
      std::optional<PlistDate> date = interval.startDate();
      while (dates.size() < room() && (date = search.nextDateAfter(*date, match))) {
        if (mode == 2 && !oddDayOfEra(*date)) continue;
        // Moves the match back to the day before, the last of the period it ends. With two marks a
        // day, 01:30 on 1 February becomes 17:30 on 31 January before jitter.
        const PlistDate moved = plus(*date, nextJitter() + offset - kDaySeconds);
        // Tests the moved date, not the match: for a year, the match on the next 1 January still
        // gives the mark of 31 December, while the match on its first day falls before the start
        // and is dropped.
        if (moved >= interval.endDate()) break;
        if (interval.enclosesDate(moved)) dates.push_back(moved);
      }
    }
    return dates;
  }
};

}  // namespace

MergePreviewJitter::MergePreviewJitter(const std::function<uint32_t()>& random) {
  // The divisor is the largest 32-bit value, so 0 maps to -0.5 and the maximum to 0.5.
  for (double& value : values_) value = double(random()) / 4294967295.0 - 0.5;
}

std::vector<DateInterval> mergePreviewIntervalsForTier(const MergePreviewInput& input, int tier) {
  if (tier >= 0) {
    return size_t(tier) < input.tierIntervals.size() ? input.tierIntervals[size_t(tier)] : std::vector<DateInterval>{};
  }
  // The run ends at the anchor date, not at the keep interval's end, so a start at or after the
  // anchor gives nothing.
  if (!input.keepInterval || !(input.keepInterval->startDate() < input.anchorDate)) return {};
  return {DateInterval(input.keepInterval->startDate(), input.anchorDate)};
}

MergePreviewMarkSet makeMergePreviewMarks(const MergePreviewInput& input, const MergePreviewJitter& jitter) {
  MergePreviewMarkSet result;
  if (input.highlightTier < -1) return result;
  Walker walker{input, jitter};
  // 300 wide gives 2 marks a day: a step of 8 hours, jitter within 2 h 40 min either way, and an
  // offset of 16 hours, the place of the day's last mark.
  walker.perDay = input.width < 120 ? 1 : std::min(int(std::floor(input.width / 120)), 3);
  walker.step = kDaySeconds / (walker.perDay + 1);
  walker.amplitude = 2 * walker.step / 3;
  walker.offset = walker.perDay * walker.step;
  std::vector<std::vector<PlistDate>> groups;
  int lastOn = -1;
  for (int tier = -1; tier <= std::min(input.highlightTier, 4); ++tier) {
    if (tier >= 0 && !(input.hasTier && input.hasTier(tier))) continue;
    const bool highlighted = tier == input.highlightTier;
    // lastOn still names the previous tier that is on, as it is updated at the end of the pass.
    // The keep tier itself starts with -1.
    const int mode = highlighted ? lastOn : tier;
    for (const DateInterval& interval : mergePreviewIntervalsForTier(input, tier)) {
      std::vector<PlistDate> dates = walker.datesFor(interval, mode, tier);
      for (PlistDate date : dates) {
        MergePreviewMark mark{date, highlighted, -1};
        if (highlighted) {
          // Skips every ninth number: 7 stays 7, 8 becomes 9, 16 becomes 18.
          mark.colourNumber = walker.colours + walker.colours / 8;
          ++walker.colours;
        }
        walker.marks.push_back(mark);
      }
      if (highlighted && tier >= 0 && dates.size() >= 2) {
        std::sort(dates.begin(), dates.end());
        groups.push_back(std::move(dates));
      }
    }
    lastOn = tier;
  }
  result.marks = std::move(walker.marks);
  std::stable_sort(result.marks.begin(), result.marks.end(),
                   [](const MergePreviewMark& a, const MergePreviewMark& b) { return a.date < b.date; });
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  // Lets marks of equal date be claimed once each, so two groups, or two dates in one, never point
  // at the same mark.
  std::vector<bool> taken(result.marks.size(), false);
  for (const auto& group : groups) {
    std::vector<size_t> indexes;
    for (PlistDate date : group) {
      auto found = std::lower_bound(result.marks.begin(), result.marks.end(), date,
                                    [](const MergePreviewMark& m, PlistDate d) { return m.date < d; });
      // lower_bound finds the first mark of that date, which may be grey or already claimed; the
      // search moves on among equals.
      while (found != result.marks.end() && found->date == date &&
             (!found->highlighted || taken[size_t(found - result.marks.begin())])) {
        ++found;
      }
      if (found == result.marks.end() || found->date != date) continue;
      taken[size_t(found - result.marks.begin())] = true;
      indexes.push_back(size_t(found - result.marks.begin()));
    }
    result.animatedGroups.push_back(std::move(indexes));
  }
  return result;
}

double mergePreviewScaledWidth(double width, double minimum, double maximum, double resolution) {
  // Linear from the minimum at 130 to the maximum at 640, not clamped beyond them. For 8 to 16 at
  // resolution 2, a width of 200 gives 9.098, rounded to 9.
  return std::round((minimum + (maximum - minimum) * (width - 130) / 510) * resolution) / resolution;
}

double mergePreviewAppearanceInterval(size_t animatedMarks) {
  // Avoids dividing by zero. Below, up to 4 marks get 0.2 and 32 or more get 0.025.
  if (animatedMarks == 0) return 0.2;
  return std::clamp(0.8 / double(animatedMarks), 0.025, 0.2);
}

double mergePreviewWidth(double current, double w1, double w15) {
  // Holds the current width while w15 stays within a quarter of it, so small changes do not resize
  // the preview. At 300 that band is 225 to 375; outside it, at a w15 of 640, or when the current
  // width exceeds w1, w15 is taken.
  if (w15 > 1.25 * current || w15 == 640 || current > w1 || w15 < 0.75 * current) return w15;
  return current;
}

}  // namespace kavrell
