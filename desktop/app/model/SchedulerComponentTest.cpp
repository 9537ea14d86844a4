// The schedule hold from the application menu against a stand-in scheduler published
// in a test switchboard, the hold times per tag with the time zone fixed, and the
// scheduler rows of the component table.
#include "desktop/app/model/SchedulerComponent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "ipc/InstallLaunchService.h"
#include "ipc/KLConnection.h"
#include "ipc/KLConnectionVendor.h"
#include "ipc/SchedulerProtocolDeclarations.h"
#include "ipc/testing/RecordingUnitRunner.h"
#include "ipc/testing/ServiceFolders.h"
#include "ipc/testing/StandInScheduler.h"
#include "desktop/app/model/testing/PublishedStandInScheduler.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::ScopedEnvironment;

constexpr double kReferenceDate = 978307200;

// Seconds since the reference date of a local time on 2026-03-10.
double localTime(int hour, int minute, int second) {
  // tm counts years from 1900 and months from 0, so 126 and 2 stand for March 2026.
  std::tm parts{};
  parts.tm_year = 126;
  parts.tm_mon = 2;
  parts.tm_mday = 10;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // Lets mktime work out daylight saving itself, which is already in force in Chicago on this
  // date.
  parts.tm_isdst = -1;
  return double(std::mktime(&parts)) - kReferenceDate;
}

class FixedZone {
 public:
  // Members are initialized before the constructor body runs, so TZ is already set when tzset
  // reads it.
  FixedZone() { ::tzset(); }
  ~FixedZone() { ::tzset(); }

 private:
  ScopedEnvironment zone_{"TZ", std::string("America/Chicago")};
};

// The first two cases lie on either side of the half minute: 10:14:40 rounds up to 10:15 and
// 10:14:29 down to 10:14, before the steps are added. Tag 1898 is the longest hold, 98 half hours
// or 49 hours.
TEST(SchedulerHoldTest, EachStepHoldsHalfAnHourMoreFromTheNearestMinute) {
  FixedZone zone;
  struct Case {
    int tag;
    double now;
    std::optional<double> until;
  } cases[] = {
      {1802, localTime(10, 14, 40), localTime(11, 15, 0)},
      {1801, localTime(10, 14, 29), localTime(10, 44, 0)},
      {1898, localTime(10, 0, 0), localTime(10, 0, 0) + 98 * 1800},
      {1800, localTime(10, 0, 0), std::nullopt},
      {1899, localTime(10, 0, 0), std::nullopt},
      {42, localTime(10, 0, 0), std::nullopt},
  };
  // Exact comparison works because these times are whole seconds, which a double holds without
  // rounding.
  for (const Case& c : cases) EXPECT_EQ(SchedulerComponent::holdTimeForTag(c.tag, c.now), c.until) << c.tag;
}

// Hold tags and the resume tag exclude each other, while the dialog tag and the unrelated 1611
// stay enabled either way.
TEST(SchedulerHoldTest, HoldItemsAreEnabledByTheHoldInForce) {
  struct Case {
    int tag;
    bool whileFree;
    bool whileHeld;
  } cases[] = {{1800, true, true}, {1801, true, false}, {1898, true, false}, {1899, false, true}, {1611, true, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(SchedulerComponent::validateHoldItem(c.tag, std::nullopt), c.whileFree) << c.tag;
    // 1000.0 is arbitrary; that a date is present is what counts.
    EXPECT_EQ(SchedulerComponent::validateHoldItem(c.tag, 1000.0), c.whileHeld) << c.tag;
  }
}

class SchedulerServiceTest : public ::testing::Test, protected testing::ServiceFolders,
                  protected testing::PublishedStandInScheduler {
 protected:
  // Nothing is published here. A test that wants an answer calls publishScheduler itself, and one
  // that leaves it out gets an absent scheduler.
  SchedulerComponent component() {
    return SchedulerComponent(std::make_shared<KLPublishedConnection>(kSchedulerPublishedName, lookup(),
                                                                      schedulerInterface()));
  }

};

TEST_F(SchedulerServiceTest, HoldAndResumeReachTheScheduler) {
  FixedZone zone;
  publishScheduler();
  SchedulerComponent scheduler = component();
  // Fixes the time so that tag 1802 must give 11:15: 10:14:40 rounds to 10:15, plus one hour.
  scheduler.setClock([] { return localTime(10, 14, 40); });
  int dialogs = 0;
  scheduler.setHoldDialog([&] { ++dialogs; });

  scheduler.holdSchedules(1802);
  EXPECT_EQ(scheduler.queryHoldTime(), localTime(11, 15, 0));
  // This call and the next two must send nothing: no tag, the dialog tag, and the resume tag,
  // which holdSchedules does not act on because resuming has its own method.
  scheduler.holdSchedules(std::nullopt);
  scheduler.holdSchedules(1800);
  scheduler.holdSchedules(1899);
  scheduler.resumeSchedules();
  EXPECT_EQ(scheduler.queryHoldTime(), 0.0);

  EXPECT_EQ(dialogs, 1);
  char expected[64];
  std::snprintf(expected, sizeof expected, "hold %.6f", localTime(11, 15, 0));
  // Exactly two calls are expected, which also proves that the three in between never reached the
  // scheduler.
  EXPECT_EQ(standInScheduler().calls(), (std::vector<std::string>{expected, "hold 0.000000"}));
}

// No answer must stay distinct from a hold time of 0, which would mean that a scheduler answered
// and holds nothing.
TEST_F(SchedulerServiceTest, AnAbsentSchedulerAnswersNothingAndRaisesNothing) {
  SchedulerComponent scheduler = component();
  EXPECT_EQ(scheduler.queryHoldTime(), std::nullopt);
  EXPECT_NO_THROW(scheduler.holdSchedules(1801));
  EXPECT_NO_THROW(scheduler.resumeSchedules());
  EXPECT_FALSE(scheduler.connected());
}

// ---- the rows ----

class SchedulerRowsTest : public ::testing::Test, protected testing::ServiceFolders {
 protected:
  SchedulerRowsTest() { ::mkdir(folder_.at("config").c_str(), 0700); }

  // Reduces each row to its display name, with a trailing "-" when it is uninstall only, so that
  // order and role are compared together.
  std::vector<std::string> rows(bool background) {
    std::vector<std::string> names;
    for (const auto& row : schedulerComponentRows(folder_.at("bin"), folder_.at("bin"), background))
      names.push_back(row->displayName() + (row->uninstallOnly() ? "-" : ""));
    return names;
  }
  void installUnit(const std::string& name, const std::string& target) {
    std::filesystem::create_directories(folder_.at("config/systemd/user"));
    testing::writeFile(folder_.at("config/systemd/user/" + name),
                       "[Unit]\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=" + target + "\n");
  }

  // Points the user's configuration at the test folder, so units installed on the machine running
  // the test are not picked up.
  ScopedEnvironment config_{"XDG_CONFIG_HOME", folder_.at("config")};
  testing::ScopedRecordingRunner manager_;
};

TEST_F(SchedulerRowsTest, TheOtherFormAndTheLegacyAgentAreRemovedBeforeTheChosenScheduler) {
  // With no units installed yet, neither the legacy agent nor the other form gets a row, whichever
  // form is chosen.
  EXPECT_EQ(rows(false), (std::vector<std::string>{"Kickstarter-", "Agent Scheduler"}));
  EXPECT_EQ(rows(true), (std::vector<std::string>{"Kickstarter", "Background Scheduler"}));

  // Leaves the background form installed while the agent form is chosen below, so it has to appear
  // as a row to uninstall.
  installUnit("com.kavrell.scheduler.service", "default.target");
  installUnit("com.kavrell.scheduler.agent.service", "graphical-session.target");
  // The chosen form must come last, after every row that removes something.
  EXPECT_EQ(rows(false), (std::vector<std::string>{"Kickstarter-", "Legacy Scheduler-", "Background Scheduler-",
                                                   "Agent Scheduler"}));
}

}  // namespace
}  // namespace kavrell
