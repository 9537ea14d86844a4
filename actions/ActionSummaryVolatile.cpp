// ActionSummary's volatile information: the dictionary the scheduler saves between
// launches, restoring it, and the check of restored dates against the schedule.
#include <atomic>

#include "actions/ActionSummary.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/ReferenceDate.h"

namespace kavrell {

namespace {

// Sanity check limits: an event run further ahead than a day was not set by an event.
constexpr auto kMaxEventLead = std::chrono::seconds(86400);

// Process-wide switch read by sanityCheck. It is atomic, so one thread may change it while another
// is restoring a summary.
std::atomic<bool> sanityCheckEnabled{true};

// Dates are saved as plain numbers of seconds, the form that dateFor turns back into a date.
PlistValue intervalOf(PlistDate date) { return PlistValue(referenceIntervalOfDate(date)); }

// The pointer refers into info itself, so it must not outlive that dictionary or a change to the
// entry.
const PlistValue* valueFor(const PlistDictionary& info, const char* key) {
  auto found = info.find(key);
  return found == info.end() ? nullptr : &found->second;
}

// A stored date; none when absent or not a number of seconds (booleans are no dates).
std::optional<PlistDate> dateFor(const PlistDictionary& info, const char* key) {
  const PlistValue* value = valueFor(info, key);
  using K = PlistValue::Kind;
  if (!value || (value->kind() != K::Integer && value->kind() != K::Unsigned && value->kind() != K::Real))
    return std::nullopt;
  return dateFromReferenceInterval(value->realValue());
}

// Only a real boolean counts: an absent key or a stored number 1 reads as false.
bool boolFor(const PlistDictionary& info, const char* key) {
  const PlistValue* value = valueFor(info, key);
  return value && value->kind() == PlistValue::Kind::Boolean && value->boolValue();
}

std::string dateText(const std::optional<PlistDate>& date) {
  return date ? Logr::formatLogDate(*date) : std::string("(null)");
}

}  // namespace

// Values that are unset or false leave no key, and setVolatileInfo reads a missing key the same
// way. The event dates go one level down, in a dictionary stored under the event's own name, so
// they are found again only while the schedule still has that event. When nothing at all is set
// the result is none, not an empty dictionary.
std::optional<PlistDictionary> ActionSummary::volatileInfoIncludingNextExecution(bool includeNext) const {
  PlistDictionary info;
  if (onceExecution_) info[kRunOnceKey] = intervalOf(*onceExecution_);
  if (includeNext && nextExecution_) info[kRunNextKey] = intervalOf(*nextExecution_);
  if (suspended_) info[kSuspendKey] = PlistValue(true);
  auto events = eventSchedule();
  std::optional<std::string> eventName = events ? events->eventName() : std::nullopt;
  if (eventName) {
    PlistDictionary state;
    if (eventExecution_) state[kRunEventKey] = intervalOf(*eventExecution_);
    if (ignoreUntil_) state[kIgnoreUntilKey] = intervalOf(*ignoreUntil_);
    if (repeatExecution_) state[kRepeatEventKey] = intervalOf(*repeatExecution_);
    if (canRepeat_) state[kCanRepeatKey] = PlistValue(true);
    if (!state.empty()) info[*eventName] = PlistValue(std::move(state));
  }
  if (info.empty()) return std::nullopt;
  return info;
}

// Missing info is treated as an empty dictionary, so it clears the suspension, the single run and
// the event dates rather than leaving old ones in place.
void ActionSummary::setVolatileInfo(const std::optional<PlistDictionary>& info) {
  const PlistDictionary empty;
  const PlistDictionary& saved = info ? *info : empty;
  setSuspended(boolFor(saved, kSuspendKey));
  setOnceExecution(dateFor(saved, kRunOnceKey));
  // Unlike the other dates, a next run that was not saved leaves the present one untouched, since
  // volatileInfoIncludingNextExecution may have been asked to omit it.
  if (auto next = dateFor(saved, kRunNextKey)) setNextExecution(next);
  restoreEventDates(saved);
  // Must come last, because it judges the dates restored above.
  sanityCheck();
}

void ActionSummary::restoreEventDates(const PlistDictionary& info) {
  auto events = eventSchedule();
  std::optional<std::string> eventName = events ? events->eventName() : std::nullopt;
  const PlistValue* state = eventName ? valueFor(info, eventName->c_str()) : nullptr;
  if (state && state->isDictionary()) {
    const PlistDictionary& dates = *state->dictionary();
    setEventExecution(dateFor(dates, kRunEventKey));
    setIgnoreUntil(dateFor(dates, kIgnoreUntilKey));
    setRepeatExecution(dateFor(dates, kRepeatEventKey));
    canRepeat_ = boolFor(dates, kCanRepeatKey);
    return;
  }
  // No saved state for this event: all four values are reset together, so none left from an
  // earlier event is mixed in.
  setEventExecution(std::nullopt);
  setIgnoreUntil(std::nullopt);
  setRepeatExecution(std::nullopt);
  canRepeat_ = false;
}

void ActionSummary::setSanityCheckEnabled(bool enabled) { sanityCheckEnabled = enabled; }

void ActionSummary::sanityCheck() {
  if (!sanityCheckEnabled) return;
  checkNextExecution();
  checkEventExecution();
}

// Resets a stored next run that lies later than the one the schedule gives from now. With 12:00
// computed, a stored 10:00 stays and a stored 14:00 becomes 12:00. When the schedule gives no run
// at all, the stored one is cleared.
void ActionSummary::checkNextExecution() {
  if (!nextExecution_) return;
  std::optional<PlistDate> computed = nextScheduledExecutionAfter(now());
  // A stored run earlier than the computed one is due and stays.
  if (computed && *computed >= *nextExecution_) return;
  Logr::debugFormat("%s nextExecution time %s failed sanity test; resetting to %s", "sanityCheck",
                    dateText(nextExecution_).c_str(), dateText(computed).c_str());
  setNextExecution(computed);
}

void ActionSummary::checkEventExecution() {
  const PlistDate current = now();
  // The limit itself is still accepted: a run 86400 seconds ahead stays, one 86401 seconds ahead
  // is recomputed. Dates in the past pass too.
  if (!eventExecution_ || *eventExecution_ <= current + kMaxEventLead) return;
  // These stay none when there is no event schedule, which then clears the three stored dates
  // below.
  std::optional<PlistDate> run, ignore, repeat;
  if (auto events = eventSchedule()) {
    try {
      run = events->effectiveRunDate(current);
      ignore = events->effectiveIgnoreDate(current);
      repeat = events->effectiveRepeatDate(current);
    } catch (const KLException&) {
      // The exception may come after run or ignore was already assigned, so all three are cleared
      // to avoid keeping a partial set.
      run = ignore = repeat = std::nullopt;  // a delay beyond the calendar's range: no event run
    }
  }
  Logr::debugFormat("%s eventExecution time %s failed sanity test; resetting event=%s, ignore=%s, repeat=%s",
                    "sanityCheck", dateText(eventExecution_).c_str(), dateText(run).c_str(),
                    dateText(ignore).c_str(), dateText(repeat).c_str());
  setEventExecution(run);
  setIgnoreUntil(ignore);
  setRepeatExecution(repeat);
}

}  // namespace kavrell
