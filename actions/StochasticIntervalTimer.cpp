/*
 * Runs a repeating timer and brings its next firing forward when that gains enough time.
 * StochasticIntervalTimer makes the decision, while its source owns the actual timer and supplies
 * both the current time and the fire date, so the two are read against one clock. The dispatch
 * source converts between system dates and dispatch times by carrying the remaining time over from
 * one clock to the other.
 */
#include "actions/StochasticIntervalTimer.h"

namespace kavrell {

namespace {

using Clock = std::chrono::system_clock;

std::chrono::nanoseconds secondsDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// Seconds from b to a, in doubles so that no date overflows the difference.
double secondsBetween(PlistDate a, PlistDate b) {
  auto nanos = [](PlistDate d) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count());
  };
  return (nanos(a) - nanos(b)) / 1e9;
}

}  // namespace

PlistDate DispatchIntervalTimerSource::now() const { return Clock::now(); }

void DispatchIntervalTimerSource::start(double interval, double tolerance, std::function<void()> handler) {
  timer_.cancel();
  auto every = secondsDuration(interval);
  timer_ = DispatchTimer::repeating(queue_, every, every, std::move(handler));
  timer_.setLeeway(secondsDuration(tolerance));
}

PlistDate DispatchIntervalTimerSource::nextFireDate() const {
  DispatchTime next = timer_.nextFireTime();
  // A timer with no firing ahead counts as later than any date, which also keeps the sum below
  // from overflowing.
  if (next == kDispatchForever) return PlistDate::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(next - DispatchClock::now());
}

void DispatchIntervalTimerSource::setNextFireDate(PlistDate date) {
  timer_.setNextFireTime(DispatchClock::now() + (date - Clock::now()));
}

StochasticIntervalTimer::StochasticIntervalTimer(double maximumInterval, double rescheduleTolerance,
                                                 double overshoot, std::function<void()> fire,
                                                 std::unique_ptr<IntervalTimerSource> source)
    : source_(std::move(source)), tolerableOvershoot_(rescheduleTolerance), overshootTime_(overshoot) {
  source_->start(maximumInterval, rescheduleTolerance, std::move(fire));
}

// Stops the source explicitly, since the interface does not require a source's destructor to do
// so.
StochasticIntervalTimer::~StochasticIntervalTimer() { source_->invalidate(); }

bool StochasticIntervalTimer::willFireSoon() const {
  // An overdue firing gives a negative difference and so counts as soon.
  return secondsBetween(source_->nextFireDate(), source_->now()) <= tolerableOvershoot_;
}

void StochasticIntervalTimer::fireNoLaterThan(const std::optional<PlistDate>& date) {
  if (!date) return;
  PlistDate next = source_->nextFireDate();
  // The target lies overshoot after the date; compared in seconds, moved only when kept.
  double gain = secondsBetween(next, *date) - overshootTime_;
  // With tolerance 1.5 and overshoot 3, a firing 100 s away and a date 90 s away give a gain of 7,
  // so the firing moves to 93 s. A date 96 s away gains only 1 and changes nothing.
  if (secondsBetween(next, source_->now()) > tolerableOvershoot_ && gain > tolerableOvershoot_) {
    source_->setNextFireDate(*date + secondsDuration(overshootTime_));
  }
}

}  // namespace kavrell
