// Stands in for the engine's watch of the activity monitor (SessionPeerWatch) while it
// lives: every wait is watched, and the test says when the monitor goes away.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include "commands/SessionPeerWatch.h"

namespace kavrell::testing {

class StandInSessionPeer {
 public:
  StandInSessionPeer() {
    setSessionPeerWatcher([this](std::function<void()> lost) -> std::shared_ptr<void> {
      std::lock_guard<std::mutex> lock(mutex_);
      lost_ = std::move(lost);
      return std::make_shared<int>(0);
    });
  }
  ~StandInSessionPeer() { setSessionPeerWatcher(nullptr); }
  StandInSessionPeer(const StandInSessionPeer&) = delete;
  StandInSessionPeer& operator=(const StandInSessionPeer&) = delete;

  // Tells the latest wait that the monitor went away.
  void goAway() {
    std::function<void()> lost;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lost = lost_;
    }
    ASSERT_TRUE(lost) << "nobody watches the monitor";
    lost();
  }

 private:
  std::mutex mutex_;
  std::function<void()> lost_;
};

}  // namespace kavrell::testing
