// ActionSummary's date computations: the next run, the coming runs, the repeat grid and
// keeping the stored dates current.
#include <algorithm>
#include <cmath>

#include "actions/ActionScheduleRuns.h"
#include "actions/ActionSummary.h"
#include "foundation/CalendarDate.h"
#include "foundation/KLException.h"
#include "platform/ReferenceDate.h"

namespace kavrell {

namespace {

using Seconds = std::chrono::duration<double>;

PlistDate::duration seconds(double count) {
  return std::chrono::duration_cast<PlistDate::duration>(Seconds(count));
}

// Far enough ahead to sort after every real run, near enough to move either way.
const PlistDate kDistantFuture = *dateFromReferenceInterval(5.0e9);
// The offset is held to about 1157 days either way, small beside the 5.0e9 seconds of
// kDistantFuture, so an extreme delay can't carry the sort date back among real runs.
constexpr double kMaxSortOffset = 1.0e8;

// The lower bound is exclusive and the upper one inclusive. The list need not be sorted, because
// the search goes through it from the start; nextExecutionsAfter sorts it afterwards.
void addUnlessListed(std::vector<PlistDate>& runs, const std::optional<PlistDate>& date, PlistDate after,
                     const std::optional<PlistDate>& upTo) {
  if (!date || *date <= after || (upTo && *date > *upTo)) return;
  if (std::find(runs.begin(), runs.end(), *date) == runs.end()) runs.push_back(*date);
}

}  // namespace

// One condition is enough for a veto, but it must both be able to cancel the action and answer yes
// for the date.
bool ActionSummary::vetoes(PlistDate date) const {
  return std::any_of(predictiveConditions_.begin(), predictiveConditions_.end(),
                     [date](const ActionConditionRef& c) { return c->canCancelAction() && c->testDate(date); });
}

// A hold that ends exactly now is over already, so updateSchedule moves the dates again at that
// instant.
bool ActionSummary::isHeld() const {
  std::optional<PlistDate> hold = scheduleHoldDate();
  return hold && *hold > now();
}

std::optional<PlistDate> ActionSummary::nextScheduledExecutionAfter(PlistDate date) const {
  if (!executionSchedule_) return std::nullopt;
  return ActionScheduleRuns::nextScheduledExecution(*executionSchedule_, date, now(),
                                                    [this](PlistDate c) { return vetoes(c); });
}

// Absent dates drop out of the comparisons, so a single stored date is enough to give a next run.
std::optional<PlistDate> ActionSummary::nextExecution() const {
  if (runSummary_ && runSummary_->isRunning()) return std::nullopt;
  std::optional<PlistDate> next;
  if (!suspended_) {
    next = EarlierOfDates(nextExecution_, eventExecution_);
    // The repeat date may be stored and kept current without being armed; only canRepeat_ makes it
    // a run.
    if (canRepeat_) next = EarlierOfDates(next, repeatExecution_);
    // The hold only postpones a date that exists. Without the test, a hold could pass for a run of
    // an action that has none.
    if (next) next = LaterOfDates(next, scheduleHoldDate());
  }
  // A run requested once is honoured even while suspended or held.
  return EarlierOfDates(next, onceExecution_);
}

std::optional<PlistDate> ActionSummary::nextInterestingEvent() const {
  std::optional<PlistDate> next = nextExecution();
  // A run exactly 20 s overdue still counts. The overdue date is dropped here only; the stored
  // fields keep it.
  if (next && *next < now() - std::chrono::seconds(20)) next.reset();
  if (isIgnoring()) next = EarlierOfDates(next, ignoreUntil_);
  return next;
}

PlistDate ActionSummary::sortableNextExecution() const {
  // This comes first because nextExecution gives nothing during a run, and the action would
  // otherwise sort with those that have no date.
  if (runSummary_ && runSummary_->startTime()) return *runSummary_->startTime();
  if (auto next = nextExecution()) return *next;
  auto events = eventSchedule();
  if (suspended_ || !events) return kDistantFuture;
  // Event-driven actions sort among themselves by their delay.
  double offset = double(events->delay()) * 60 - 3600;
  // A delay of 0 gives -3600 s, 60 gives 0 and 90 gives +1800 s, so short delays sort before
  // actions without a date and long ones after them.
  return kDistantFuture + seconds(std::clamp(offset, -kMaxSortOffset, kMaxSortOffset));
}

// Needs an event schedule, which nextRepeatAfter checks before it calls and collectRepeats ensures
// by calling that first. The steps go into one calendar offset: 3 steps of a 2-hour repeat are a
// single offset of 6 hours.
std::optional<PlistDate> ActionSummary::stepRepeat(PlistDate date, long steps) const {
  auto events = eventSchedule();
  const double count = double(events->repeatDuration()) * double(steps);
  // The product is formed in double so that it can be compared with the limit before it is
  // narrowed. A repeat of zero length ends here.
  if (count <= 0 || count > INT32_MAX) return std::nullopt;
  try {
    return dateOffsetBy(date, long(count), unsigned(events->repeatScale()));
  } catch (const KLException&) {
    return std::nullopt;  // beyond the calendar's range
  }
}

// The grid starts at the stored repeat date, but that date is never the answer: the earliest
// result is one step later, even for an instant before it.
std::optional<PlistDate> ActionSummary::nextRepeatAfter(PlistDate instant) const {
  auto events = eventSchedule();
  if (!events || !repeatExecution_) return std::nullopt;
  std::optional<PlistDate> step = stepRepeat(*repeatExecution_, 1);
  if (!step || *step <= *repeatExecution_) return std::nullopt;  // a grid that does not move
  if (instant < *step) return step;
  const double length = Seconds(*step - *repeatExecution_).count();
  // With a 2-hour repeat stored at 0 h and an instant of 5 h, the first step is 2 h, (5 - 2) / 2
  // floors to 1, and 1 + 1 = 2 further steps give 6 h. Adding 1 after the floor keeps the answer
  // strictly later when the instant lies on the grid.
  const double steps = std::floor(Seconds(instant - *step).count() / length) + 1;
  // A step count beyond 32 bits is refused before the conversion to long.
  std::optional<PlistDate> next = steps + 1 > double(INT32_MAX) ? std::nullopt : stepRepeat(*step, long(steps));
  // Months and years vary in length, so the estimate may fall short; a few more steps end it.
  for (int more = 0; next && *next <= instant && more < 4; ++more) next = stepRepeat(*next, 1);
  // If the extra steps still end at or before the instant, there is no answer rather than a date
  // already passed.
  if (next && *next <= instant) return std::nullopt;
  return next;
}

void ActionSummary::collectRepeats(std::vector<PlistDate>& runs, size_t wanted, PlistDate date,
                                   const std::optional<PlistDate>& upTo) const {
  std::optional<PlistDate> first = nextRepeatAfter(date);
  if (!first) return;
  // A hold moves the first repeat, and the following ones are counted from there: first repeat
  // 01:00, hold until 09:00, every 2 hours gives 09:00, 11:00, 13:00.
  std::optional<PlistDate> repeat = LaterOfDates(first, scheduleHoldDate());
  size_t added = 0;
  std::optional<PlistDate> previous;
  while (added < wanted && repeat && (!upTo || *repeat <= *upTo)) {
    if (repeat != previous) {
      runs.push_back(*repeat);
      ++added;
    }
    previous = repeat;
    repeat = stepRepeat(*repeat, 1);
  }
}

std::vector<PlistDate> ActionSummary::nextExecutionsAfter(size_t count, PlistDate date,
                                                          const std::optional<PlistDate>& upTo) const {
  const size_t wanted = std::min(count, ActionScheduleRuns::kMaxComingRuns);
  if (wanted == 0) return {};
  std::vector<PlistDate> runs;
  if (!suspended_) {
    if (executionSchedule_) {
      runs = ActionScheduleRuns::comingExecutions(*executionSchedule_, wanted, date, upTo, scheduleHoldDate(), now(),
                                                  [this](PlistDate c) { return vetoes(c); });
    }
    // The coming repeats are listed whether or not the repeat is armed, unlike in nextExecution.
    if (repeatExecution_) collectRepeats(runs, wanted, date, upTo);
    if (eventExecution_) addUnlessListed(runs, LaterOfDates(eventExecution_, scheduleHoldDate()), date, upTo);
  }
  // Outside the suspension test and without the hold, to agree with nextExecution.
  addUnlessListed(runs, onceExecution_, date, upTo);
  std::sort(runs.begin(), runs.end());
  // collectRepeats appends without looking for dates already listed. The sort puts equal dates
  // side by side, as unique requires.
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
  // The schedule and the repeat grid can each supply the full number, so the cut must follow the
  // sort to keep the earliest.
  if (runs.size() > wanted) runs.resize(wanted);
  return runs;
}

// Dates that are due are cleared or moved on, so a caller that wants to start a due run must read
// nextExecution before this call. The clock is read once for the comparisons made here.
bool ActionSummary::updateSchedule() {
  const PlistDate current = now();
  bool changed = false;
  if (onceExecution_ && *onceExecution_ <= current) changed |= store(onceExecution_, std::nullopt);
  if (ignoreUntil_ && *ignoreUntil_ <= current) {
    changed |= store(ignoreUntil_, std::nullopt);
    // The end of the ignore period can change the status although the document is unchanged.
    statusNeedsEvaluation_ = true;
  }
  // Under a hold or suspension the event, next and repeat dates stay even when overdue, so a run
  // that fell due meanwhile is not lost.
  if (!suspended_ && !isHeld()) {
    if (eventExecution_ && *eventExecution_ <= current) changed |= store(eventExecution_, std::nullopt);
    // An absent next run is looked for again too: one whose candidates were all vetoed
    // within the horizon would otherwise never run again.
    if (executionSchedule_) {
      changed |= store(nextExecution_,
                       ActionScheduleRuns::updatedNextExecution(*executionSchedule_, nextExecution_, current,
                                                                [this](PlistDate c) { return vetoes(c); }));
    }
    // The repeat moves along its grid whether armed or not, and is cleared when the grid has no
    // later point.
    if (eventSchedule() && repeatExecution_ && *repeatExecution_ <= current)
      changed |= store(repeatExecution_, nextRepeatAfter(current));
  }
  // Observers run before this returns, so the post waits until the dates are settled, and one post
  // covers several changes.
  if (changed) fireScheduleChangedNotification();
  return changed;
}

int32_t ActionSummary::preActionPowerRequest() const {
  return executionSchedule_ && executionSchedule_->allowPowerRequests() ? executionSchedule_->preActionPowerRequest()
                                                                         : 0;
}

int32_t ActionSummary::postActionPowerRequest() const {
  return executionSchedule_ && executionSchedule_->allowPowerRequests() ? executionSchedule_->postActionPowerRequest()
                                                                         : 0;
}

// Follows nextExecution, so a hold or a run requested once moves this date too, and a run in
// progress leaves none.
std::optional<PlistDate> ActionSummary::preActionPowerRequestDate() const {
  const int32_t request = preActionPowerRequest();
  std::optional<PlistDate> next = nextExecution();
  if (request == 0 || !next) return std::nullopt;
  // A wake is quick; other requests need the machine up earlier.
  return *next - std::chrono::seconds(request == 1 ? 20 : 120);
}

}  // namespace kavrell
