// A timer on a clock the test moves, for the users of IntervalTimerSource: firings
// happen as the clock passes them. A timer invalidated may be started again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "actions/StochasticIntervalTimer.h"
#include "platform/PlistValue.h"

namespace kavrell::testing {

class ManualTimerSource : public IntervalTimerSource {
 public:
  explicit ManualTimerSource(PlistDate start) : now_(start) {}
  PlistDate now() const override { return now_; }
  void start(double interval, double tolerance, std::function<void()> handler) override {
    interval_ = std::chrono::duration_cast<PlistDate::duration>(std::chrono::duration<double>(interval));
    tolerance_ = tolerance;
    handler_ = std::move(handler);
    next_ = now_ + interval_;
    valid = true;
  }
  PlistDate nextFireDate() const override { return next_; }
  void setNextFireDate(PlistDate date) override {
    next_ = date;
    ++moves;
  }
  void invalidate() override {
    valid = false;
    *alive = false;
  }

  void advance(PlistDate::duration by) {
    PlistDate until = now_ + by;
    while (valid && next_ <= until) {
      now_ = next_;
      firings.push_back(now_);
      next_ = now_ + interval_;
      handler_();
    }
    now_ = until;
  }

  std::vector<PlistDate> firings;
  int moves = 0;
  bool valid = true;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  double tolerance_ = 0;

 private:
  PlistDate now_;
  PlistDate next_;
  PlistDate::duration interval_{};
  std::function<void()> handler_;
};

}  // namespace kavrell::testing
