/*
 * Supplies the main-queue timer that ActionConditionTimer::make returns while no other maker is
 * installed. The timer object owns the handler, and the dispatch block holds only a weak reference
 * to it. Moving the next firing replaces the dispatch timer but keeps the handler and interval.
 */
#include "actions/ActionConditionTimer.h"

#include <algorithm>

#include "platform/Dispatch.h"

namespace kavrell {

namespace {

class MainQueueConditionTimer : public ActionConditionTimer {
 public:
  MainQueueConditionTimer(PlistDate firstFire, std::chrono::milliseconds interval, Fire fire)
      : interval_(interval), fire_(std::make_shared<Fire>(std::move(fire))) {
    setNextFireDate(firstFire);
  }
  ~MainQueueConditionTimer() override { invalidate(); }

  void setNextFireDate(PlistDate date) override {
    timer_.cancel();
    // A date already past gives a delay of zero, not a negative one, so the timer fires as soon as
    // the queue allows.
    auto delay = std::max(std::chrono::system_clock::duration::zero(), date - std::chrono::system_clock::now());
    // A firing already queued when the timer is invalidated finds no handler left.
    std::weak_ptr<Fire> fire = fire_;
    timer_ = DispatchTimer::repeating(DispatchQueue::main(), std::chrono::duration_cast<DispatchClock::duration>(delay),
                                      interval_, [fire] {
                                        // The lock keeps the handler alive during the call, even
                                        // if it invalidates its own timer.
                                        if (auto handler = fire.lock()) (*handler)();
                                      });
  }

  void invalidate() override {
    if (timer_) timer_.cancel();
    fire_.reset();
  }

 private:
  std::chrono::milliseconds interval_;
  std::shared_ptr<Fire> fire_;
  DispatchTimer timer_;
};

ActionConditionTimer::Maker& installedMaker() {
  // Created on first use, so it exists whichever function asks first.
  static ActionConditionTimer::Maker maker;
  return maker;
}

}  // namespace

std::unique_ptr<ActionConditionTimer> ActionConditionTimer::make(PlistDate firstFire,
                                                                 std::chrono::milliseconds interval, Fire fire) {
  if (installedMaker()) return installedMaker()(firstFire, interval, std::move(fire));
  return std::make_unique<MainQueueConditionTimer>(firstFire, interval, std::move(fire));
}

void ActionConditionTimer::setMaker(Maker maker) { installedMaker() = std::move(maker); }

}  // namespace kavrell
