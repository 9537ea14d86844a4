// Serving the main queue from a test's main thread, as a program's main thread does:
// listeners' hooks and direct listener connections deliver there.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/Dispatch.h"

namespace kavrell::testing {

// Runs the main queue until the condition holds or the limit has passed; answers
// whether it held. Call it on the main thread.
inline bool serveMainQueueUntil(const std::function<bool()>& condition,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    drainMainQueue();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs every block the queue holds now (and those they add): the main queue on the
// calling (main) thread, any other queue by a round trip.
inline void flushQueue(const DispatchQueue& queue) {
  if (queue.isMain()) {
    drainMainQueue();
  } else {
    queue.sync([] {});
  }
}

}  // namespace kavrell::testing
