// Waiting for membership scans in tests: the main queue (where their notices go) is
// drained until every membership is complete; the limit is a guard against hangs only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "desktop/browser/model/LayerMembership.h"
#include "platform/Dispatch.h"

namespace kavrell::testing {

inline void waitForCompletion(const std::vector<LayerMembershipRef>& memberships, std::chrono::seconds hangLimit) {
  const auto limit = std::chrono::steady_clock::now() + hangLimit;
  for (;;) {
    drainMainQueue();
    bool all = true;
    for (const auto& membership : memberships) all = all && membership->complete();
    if (all) break;
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "membership scan hangs";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  drainMainQueue();
}

}  // namespace kavrell::testing
