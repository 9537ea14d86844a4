/*
 * Checks the notices against a value store from a fixture and a center that only records what it
 * is given. The tests cover the switches of a fresh user, the title and sound of each kind, the
 * refusal of unknown kinds, and the passing on of log line and identifier. Each test builds its
 * own store and center, so no switch carries over from one test to the next.
 */
#include "monitor/model/MonitorNotifications.h"

#include <gtest/gtest.h>

#include "foundation/testing/TestSupport.h"
#include "monitor/model/testing/MonitorValuesFixture.h"

namespace kavrell {
namespace {

class RecordingCenter : public MonitorNotificationCenter {
 public:
  std::vector<Notice> delivered;
  std::vector<std::string> removed;
  void deliver(const Notice& notice) override { delivered.push_back(notice); }
  void remove(const std::string& identifier) override { removed.push_back(identifier); }
};

TEST(MonitorNotificationsTest, KindsDecideTitleSoundAndWhetherAFreshUserHearsOfThem) {
  testing::MonitorValuesFixture values;
  auto center = std::make_shared<RecordingCenter>();
  MonitorNotifications notifications(values.values(), center);
  const struct {
    int64_t kind;
    bool freshUserHears;
    const char* title;
    bool sound;
  } kinds[] = {{0, false, "Capture started", false},
               {1, false, "Capture complete", false},
               {2, true, "Capture incomplete", true},
               {3, true, "Capture", true}};
  // The cases share one store, so their order matters: once kind 0 is switched on, a dictionary is
  // stored, and kinds 2 and 3 are still heard only because that first write kept the registered
  // defaults.
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.kind);
    EXPECT_EQ(notifications.deliversLocalNotificationType(kind.kind), kind.freshUserHears);
    center->delivered.clear();
    notifications.notifyUser(kind.kind, "Capture", "Documents", "action-1");
    // No switch has been set for this kind yet, so a notice here comes from the defaults alone.
    EXPECT_EQ(center->delivered.size(), kind.freshUserHears ? 1u : 0u);
    ASSERT_TRUE(notifications.setLocalNotificationType(kind.kind, true));
    // Dropping the earlier notice makes the count below stand for the second notifyUser only;
    // kinds 2 and 3 would otherwise show two.
    center->delivered.clear();
    notifications.notifyUser(kind.kind, "Capture", "Documents", "action-1");
    ASSERT_EQ(center->delivered.size(), 1u);
    EXPECT_EQ(center->delivered[0].title, kind.title);
    EXPECT_EQ(center->delivered[0].sound, kind.sound);
    EXPECT_EQ(center->delivered[0].details, "Documents");
    EXPECT_EQ(center->delivered[0].identifier, "action-1");
  }
  // Switching one kind off keeps the others as they were.
  notifications.setLocalNotificationType(2, false);
  EXPECT_FALSE(notifications.deliversLocalNotificationType(2));
  EXPECT_TRUE(notifications.deliversLocalNotificationType(3));
}

TEST(MonitorNotificationsTest, KindsOutsideTheTableAreRefused) {
  testing::MonitorValuesFixture values;
  auto center = std::make_shared<RecordingCenter>();
  MonitorNotifications notifications(values.values(), center);
  kavrell::testing::SharedCaptureLogr log;
  // The values lie just below and just above the range, and far outside it. The last one would
  // become 0, a valid kind, if it were cut to 32 bits on the way.
  for (int64_t kind : {int64_t(-1), int64_t(4), int64_t(1) << 40}) {
    EXPECT_FALSE(notifications.setLocalNotificationType(kind, true)) << kind;
    EXPECT_FALSE(notifications.deliversLocalNotificationType(kind)) << kind;
    notifications.notifyUser(kind, "x", std::nullopt, std::nullopt);
  }
  EXPECT_TRUE(center->delivered.empty());
  // A refused kind must leave the store untouched, not even writing the defaults into it.
  EXPECT_TRUE(values.values()->valueForKey(MonitorNotifications::kDefaultsKey).isNone());
  EXPECT_NE(log.logger()->text().find("unknown kind 4"), std::string::npos);
}

TEST(MonitorNotificationsTest, AFailedCaptureNoticeCarriesItsLogLineAndRemovalGoesByIdentifier) {
  testing::MonitorValuesFixture values;
  auto center = std::make_shared<RecordingCenter>();
  MonitorNotifications notifications(values.values(), center);
  // Kind 2 is on by default, so no switch has to be set first. Of the info only ".LogLine" reaches
  // the notice.
  notifications.notifyUser(2, "Capture", "Documents", "action-1",
                           {{".LogLine", PlistValue("1234.5")}, {"Reason", PlistValue("disk full")}});
  ASSERT_EQ(center->delivered.size(), 1u);
  EXPECT_EQ(center->delivered[0].logLine, "1234.5");
  // Without an identifier the center is not called, so the list below holds a single entry.
  notifications.unnotifyUserWithIdentifier(std::nullopt);
  notifications.unnotifyUserWithIdentifier("action-1");
  EXPECT_EQ(center->removed, (std::vector<std::string>{"action-1"}));
}

}  // namespace
}  // namespace kavrell
