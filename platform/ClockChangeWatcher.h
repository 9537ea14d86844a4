// ClockChangeWatcher: hears each time someone sets the system's real-time clock (a
// step, not the slow slewing of time synchronisation) and calls the handler on a
// queue. It holds a CLOCK_REALTIME timerfd armed for a far-away absolute time with
// TFD_TIMER_CANCEL_ON_SET: the kernel cancels such a timer whenever the clock is set,
// its read then fails with ECANCELED, and the watcher arms it again.
//
// Threads: a thread of its own waits for the timer; the handler runs on the queue
// given. Once the destructor returns no new handler call is queued (one already queued
// still runs, so the handler must guard what it reaches that goes with the watcher).
#pragma once

#include <functional>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/OwnedDescriptor.h"

namespace kavrell {

class ClockChangeWatcher {
 public:
  // Throws std::system_error when the timer cannot be made or armed.
  ClockChangeWatcher(DispatchQueue queue, std::function<void()> changed);
  ~ClockChangeWatcher();
  ClockChangeWatcher(const ClockChangeWatcher&) = delete;
  ClockChangeWatcher& operator=(const ClockChangeWatcher&) = delete;

 private:
  bool arm();
  void run();
  // Whether the thread should go on waiting.
  bool readTimer();

  DispatchQueue queue_;
  std::function<void()> changed_;
  OwnedDescriptor timer_;
  OwnedDescriptor stopSignal_;
  std::thread thread_;
};

}  // namespace kavrell
