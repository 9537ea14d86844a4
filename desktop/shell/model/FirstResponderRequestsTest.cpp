// The focus-change report: only the outermost successful change posts, listing nested
// requests after its own.
#include "desktop/shell/model/FirstResponderRequests.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavrell {
namespace {

struct Posted {
  NotificationCenter center;
  std::vector<Notification> notifications;
  Posted() {
    center.addObserver(FirstResponderRequests::kNotificationName, {},
                       [this](const Notification& n) { notifications.push_back(n); });
  }
};

PlistValue value(const void* responder) { return FirstResponderRequests::responderValue(responder); }

TEST(FirstResponderRequestsTest, OutermostChangePostsEveryRequestInOrder) {
  Posted posted;
  int window = 0, field = 0, table = 0, old = 0;
  bool result = FirstResponderRequests::makeFirstResponder(
      &window, true, &field, &old,
      [&] {
        // A nested change made while the outer one runs (a view handing focus on).
        return FirstResponderRequests::makeFirstResponder(&window, true, &table, &field, [] { return true; },
                                                          posted.center);
      },
      posted.center);
  EXPECT_TRUE(result);
  ASSERT_EQ(posted.notifications.size(), 1u);
  const Notification& n = posted.notifications[0];
  EXPECT_EQ(n.object, NotificationObject(static_cast<const void*>(&window)));
  EXPECT_EQ(n.userInfo.at("request"), PlistValue(PlistArray{value(&field), value(&table)}));
  EXPECT_EQ(n.userInfo.at("old"), value(&old));

  // A request for none stands for the window; no previous responder: no "old".
  posted.notifications.clear();
  FirstResponderRequests::makeFirstResponder(&window, true, nullptr, nullptr, [] { return true; }, posted.center);
  ASSERT_EQ(posted.notifications.size(), 1u);
  EXPECT_EQ(posted.notifications[0].userInfo.at("request"), PlistValue(PlistArray{value(&window)}));
  EXPECT_EQ(posted.notifications[0].userInfo.count("old"), 0u);
}

TEST(FirstResponderRequestsTest, FailedOrUnreportedChangesPostNothing) {
  Posted posted;
  int window = 0, field = 0;
  // The outer change fails although a nested one succeeded.
  EXPECT_FALSE(FirstResponderRequests::makeFirstResponder(
      &window, true, &field, nullptr,
      [&] {
        FirstResponderRequests::makeFirstResponder(&window, true, &field, nullptr, [] { return true; },
                                                   posted.center);
        return false;
      },
      posted.center));
  // The flag off: the change runs, nothing is posted.
  bool ran = false;
  EXPECT_TRUE(FirstResponderRequests::makeFirstResponder(&window, false, &field, nullptr, [&] { return ran = true; },
                                                         posted.center));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(posted.notifications.empty());
  // The list was closed: the next change starts a new one.
  FirstResponderRequests::makeFirstResponder(&window, true, &field, nullptr, [] { return true; }, posted.center);
  ASSERT_EQ(posted.notifications.size(), 1u);
  EXPECT_EQ(posted.notifications[0].userInfo.at("request"), PlistValue(PlistArray{value(&field)}));
}

}  // namespace
}  // namespace kavrell
