/*
 * Checks one skipped request between two real ones, using fakes that count the requests and
 * collect the cancelled numbers.
 */
#include "desktop/app/model/UserAttention.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavrell {
namespace {

TEST(UserAttentionTest, OnlyTheNextRequestIsSkippedAndItsNumberCancelsNothing) {
  int systemRequests = 0;
  std::vector<int64_t> cancelled;
  // The counter doubles as the request number, so the first real request answers 1 and the second
  // 2.
  UserAttention attention([&](UserAttention::Kind) { return ++systemRequests; },
                          [&](int64_t request) { cancelled.push_back(request); });

  EXPECT_EQ(attention.requestUserAttention(UserAttention::Kind::Informational), 1);
  attention.setIgnoreNextUserAttentionRequest(true);
  const int64_t skipped = attention.requestUserAttention(UserAttention::Kind::Critical);
  EXPECT_EQ(skipped, UserAttention::kSkippedRequest);
  // Still 1: the skipped request never reached the fake, which is why the next real one answers 2
  // and not 3.
  EXPECT_EQ(systemRequests, 1);
  attention.cancelUserAttentionRequest(skipped);
  EXPECT_TRUE(cancelled.empty());

  // The next request reaches the system again, and its number is cancelled there.
  const int64_t next = attention.requestUserAttention(UserAttention::Kind::Critical);
  EXPECT_EQ(next, 2);
  attention.cancelUserAttentionRequest(next);
  EXPECT_EQ(cancelled, (std::vector<int64_t>{2}));
}

}  // namespace
}  // namespace kavrell
