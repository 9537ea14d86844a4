// ActionConditionTimer: the repeating timers that watching conditions keep (the volume
// check, the stop date). A timer fires first at a date, then at every interval, on the
// main queue, until it is invalidated or destroyed; its next firing may be moved. Tests
// replace the maker with one whose timers they fire by hand.
//
// A timer belongs to the main thread (the thread that runs the conditions).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/PlistValue.h"

namespace kavrell {

class ActionConditionTimer {
 public:
  using Fire = std::function<void()>;
  using Maker = std::function<std::unique_ptr<ActionConditionTimer>(PlistDate firstFire,
                                                                     std::chrono::milliseconds interval, Fire fire)>;

  virtual ~ActionConditionTimer() = default;
  // The next firing happens at date; later ones follow at the interval from there.
  virtual void setNextFireDate(PlistDate date) = 0;
  virtual void invalidate() = 0;

  static std::unique_ptr<ActionConditionTimer> make(PlistDate firstFire, std::chrono::milliseconds interval,
                                                    Fire fire);
  // Replaces the maker; an empty function restores the main-queue timers.
  static void setMaker(Maker maker);
};

}  // namespace kavrell
