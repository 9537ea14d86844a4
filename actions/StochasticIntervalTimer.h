// StochasticIntervalTimer: a repeating timer that fires at least every maximum interval
// and whose next firing can be brought forward to a date (plus an overshoot). A firing is
// never postponed, and never moved for a gain of no more than the tolerance, which is
// also the timer's leeway. The timer runs on an IntervalTimerSource: the dispatch layer's
// timers by default, a hand-driven clock in tests. Used on the thread of its queue (the
// main queue in the scheduler and the client); invalidated when destroyed.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/Dispatch.h"
#include "platform/PlistValue.h"

namespace kavrell {

// The repeating timer under a StochasticIntervalTimer, and the clock it is read against.
class IntervalTimerSource {
 public:
  virtual ~IntervalTimerSource() = default;
  virtual PlistDate now() const = 0;
  // Fires handler every interval seconds, first one interval from now; tolerance is
  // how late a firing may come.
  virtual void start(double interval, double tolerance, std::function<void()> handler) = 0;
  virtual PlistDate nextFireDate() const = 0;
  // Moves the next firing; the timer repeats at its interval from there.
  virtual void setNextFireDate(PlistDate date) = 0;
  virtual void invalidate() = 0;
};

// A DispatchTimer on a queue, against the system clock.
class DispatchIntervalTimerSource : public IntervalTimerSource {
 public:
  explicit DispatchIntervalTimerSource(DispatchQueue queue = DispatchQueue::main()) : queue_(std::move(queue)) {}
  ~DispatchIntervalTimerSource() override { invalidate(); }
  PlistDate now() const override;
  void start(double interval, double tolerance, std::function<void()> handler) override;
  PlistDate nextFireDate() const override;
  void setNextFireDate(PlistDate date) override;
  void invalidate() override { timer_.cancel(); }

 private:
  DispatchQueue queue_;
  DispatchTimer timer_;
};

class StochasticIntervalTimer {
 public:
  // Intervals in seconds; fire runs at every firing.
  StochasticIntervalTimer(double maximumInterval, double rescheduleTolerance, double overshoot,
                          std::function<void()> fire,
                          std::unique_ptr<IntervalTimerSource> source = std::make_unique<DispatchIntervalTimerSource>());
  ~StochasticIntervalTimer();
  StochasticIntervalTimer(const StochasticIntervalTimer&) = delete;
  StochasticIntervalTimer& operator=(const StochasticIntervalTimer&) = delete;

  // The underlying timer, whose fire date may be set directly.
  IntervalTimerSource& timer() { return *source_; }
  double tolerableOvershoot() const { return tolerableOvershoot_; }
  double overshootTime() const { return overshootTime_; }
  // Whether the next firing is at most the tolerance away.
  bool willFireSoon() const;
  // Brings the next firing forward to date plus the overshoot when that gains more than
  // the tolerance; no date does nothing.
  void fireNoLaterThan(const std::optional<PlistDate>& date);

 private:
  std::unique_ptr<IntervalTimerSource> source_;
  const double tolerableOvershoot_;
  const double overshootTime_;
};

}  // namespace kavrell
