/*
 * Decides which slice groups an update should leave alone for now. Each group gets an optional
 * reason text, and a present reason means held back. New groups are judged by age alone, while
 * groups that replace slices must first pass an age test and then a test of how many packages the
 * replacement would spare. The set-level function applies that judgement from the ends of the set
 * inwards and hands each reason to the slicer, so the caller gets back a reduced copy of its set.
 */
#include "slicing/StackWinnowing.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "foundation/CalendarDate.h"
#include "foundation/HumanReadableString.h"
#include "repository/sets/BigPackageSet.h"

namespace kavrell {
namespace {

constexpr uint64_t kNeverReplace = 100;
constexpr unsigned kLastUnit = kStackUnitYear;

// Now moved back by count units; a count of 0 or an unknown unit moves nothing.
PlistDate limitBefore(PlistDate now, uint64_t count, uint32_t unit) {
  if (count == 0 || unit > kLastUnit) return now;
  // The count is capped at the largest long before the cast, since a bigger unsigned value could
  // turn negative.
  return dateOffsetBy(now, long(std::min<uint64_t>(count, uint64_t(std::numeric_limits<long>::max()))), true, unit);
}

uint64_t countOf(const std::shared_ptr<BigPackageSet>& set) { return set ? set->packageCount() : 0; }

std::optional<std::string> replacementHold(const StackConfiguration& configuration, SliceGroup& group) {
  const uint64_t threshold = configuration.replacementThreshold();
  if (threshold == 0) return std::nullopt;
  if (threshold >= kNeverReplace) return std::string("slices are never replaced");
  const uint64_t down = countOf(group.downstreamReferences());
  // x is the share of packages that would remain, capped at 1; an empty downstream set counts as
  // no saving and also avoids a division by zero.
  const double x = down == 0 ? 1.0 : std::min(1.0, double(countOf(group.upstreamReferences())) / double(down));
  // True when the saving falls short of the threshold. With threshold 30 the bound is 0.70: 150 of
  // 200 packages remaining gives 0.75, so the group is held with "25.0%"; 130 of 200 gives 0.65
  // and passes.
  const bool saves = x > double(kNeverReplace - threshold) / 100.0;
  if (!saves || group.upstreamRange().length > group.downstreamRange().length) return std::nullopt;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f%%", (1 - x) * 100);
  return "replacing " + group.readableDownstreamSlices() + " would save " + text;
}

}  // namespace

std::optional<std::string> winnowGroupByCriteria(const StackConfiguration& configuration, SliceGroup& group,
                                                 PlistDate now) {
  const std::optional<PlistDate> date = group.date();
  if (group.replace()) {
    const PlistDate limit = limitBefore(now, configuration.keepCount(), configuration.keepDuration());
    // A date equal to the limit is still held. A group without a date skips the age test and goes
    // on to the saving test.
    if (date && *date >= limit) return "hold for " + stringWithReadableTimeFrom(limit, *date, 2, false);
    return replacementHold(configuration, group);
  }
  const PlistDate limit = limitBefore(now, configuration.waitCount(), configuration.waitDuration());
  if (date && *date >= limit) return "delay for " + stringWithReadableTimeFrom(limit, *date, 2, false);
  return std::nullopt;
}

Slicer::IndexSet winnowUpdateSet(const StackConfiguration& configuration, const Slicer::IndexSet& set, Slicer& slicer,
                                 PlistDate now) {
  Slicer::IndexSet kept = set;
  const auto& groups = slicer.groups();
  // Removes what is held back, walking until a group that stays.
  auto walk = [&](const std::vector<size_t>& order, bool needAgreement) {
    for (size_t i : order) {
      if (needAgreement && !groups[i]->agree()) return;
      std::optional<std::string> reason = winnowGroupByCriteria(configuration, *groups[i], now);
      if (!reason) return;
      // Only the copy shrinks; the walked order was taken from the caller's set, so erasing cannot
      // disturb the loop, and erasing an index twice does no harm.
      kept.erase(i);
      slicer.setReadableTransferReason(reason, i);
    }
  };
  const Slicer::IndexSet replacements = slicer.replacementGroupsInSet(set);
  walk(std::vector<size_t>(replacements.begin(), replacements.end()), true);
  // The second walk starts from the other end, so a held group between two that stay is kept: with
  // 1 and 3 passing and 0, 2 and 4 held, the result is 1, 2, 3.
  walk(std::vector<size_t>(replacements.rbegin(), replacements.rend()), true);
  const Slicer::IndexSet fresh = slicer.freshGroupsInSet(set);
  walk(std::vector<size_t>(fresh.rbegin(), fresh.rend()), false);
  return kept;
}

}  // namespace kavrell
