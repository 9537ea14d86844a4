/*
 * Checks when rotations fall due, what a check posts and stores, and how many older files remain
 * afterwards. The fixture replaces the clock, the poster and the delayed run, so a test sets the
 * time with checkAt, looks at the notices, and then calls runDelayed to carry out the move that
 * the check queued. Preferences and log files are real ones in a temporary folder. The shared
 * logger is global to the process, so SetUp installs it and TearDown closes it again.
 */
#include "scheduler/LogRotationSchedule.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "actions/testing/ScheduleTestCalendar.h"
#include "foundation/FileLogr.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

// A rotating writer whose rotation fails.
class FailingRotationLogr : public RotatingLogr {
 public:
  FailingRotationLogr() : RotatingLogr(false) {}
  // The queue is stopped while this class's override still exists; it is gone by the time the base
  // destructor runs.
  ~FailingRotationLogr() override { stopQueue(); }
  // rotateLater catches std::exception, so the failure thrown here must derive from it.
  void rotateLogKeeping(unsigned) override { throw KLException(KLException::IO, "rename failed"); }
};

class LogRotationScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = std::make_shared<PreferencesStore>(PreferencesStore::Roots{folder.at("user"), folder.at("local")});
    preferences = std::make_shared<WBUserPreferences>(store, DispatchQueue::serial("test.prefs"));
    logger = std::make_shared<FileLogr>(FileLogr::Private{}, folder.at("logs"), false);
    Logr::setSharedLogger(logger);
  }
  // This runs before the fixture's members are destroyed, so the logger is closed while its folder
  // object still exists.
  void TearDown() override { Logr::closeSharedLogger(); }

  // Each call makes a new object over the same preferences, so a test with several checks also
  // shows that the state lives in the stored date. The callbacks point into the fixture and must
  // not outlive it.
  LogRotationSchedule schedule() {
    LogRotationSchedule::Environment environment;
    environment.preferences = preferences;
    environment.clock = [this] { return now; };
    environment.post = [this](const std::string& notice) { notices.push_back(notice); };
    environment.later = [this](DispatchClock::duration delay, DispatchBlock block) {
      EXPECT_EQ(delay, LogRotationSchedule::kRotationDelay);
      // The block is kept, not run, so a test can look at the state between the begin notice and
      // the move.
      delayed.push_back(std::move(block));
    };
    return LogRotationSchedule(environment);
  }

  // One check at `when`; answers the date the next check is set for.
  std::string checkAt(PlistDate when) {
    now = when;
    return localText(schedule().logRotationTime());
  }
  // The delayed rotation, once the lines already logged are written (as the writers of
  // every program pause for it).
  void runDelayed() {
    logger->flush();
    // The list is taken out first, so a block that queued another would not change the vector
    // being walked.
    auto blocks = std::move(delayed);
    delayed.clear();
    for (auto& block : blocks) block();
  }
  void setSchedule(int64_t number) { preferences->setInteger(number, "KLLogRotationSchedule", "com.kavrell.client"); }
  void setLastRotation(PlistDate date) {
    preferences->setValue(PlistValue(date), "KLLastLogRotation", "com.kavrell.scheduler");
  }
  std::optional<PlistDate> lastRotation() {
    PlistValue stored = preferences->valueForKey("KLLastLogRotation", "com.kavrell.scheduler");
    return stored.date() ? std::optional<PlistDate>(*stored.date()) : std::nullopt;
  }
  std::string logText() {
    logger->flush();
    std::string text;
    // Older files are read too, because a rotation may already have moved the wanted lines out of
    // the current one.
    for (const auto& path : FileLogr::logFilePaths(10, folder.at("logs"))) text += testing::readFile(path);
    return text;
  }

  // Tokyo has no daylight saving time, so the local midnights in these tests lie exactly 24 hours
  // apart.
  ScopedCalendarSettings calendar{"Asia/Tokyo"};
  // Members are destroyed in reverse order, so the folder, declared before the preferences and the
  // logger, outlasts the fixture's hold on both.
  TemporaryFolder folder{"log-rotation"};
  std::shared_ptr<WBUserPreferences> preferences;
  std::shared_ptr<FileLogr> logger;
  PlistDate now;
  std::vector<std::string> notices;
  std::vector<DispatchBlock> delayed;
};

// Schedules 1 to 3 follow the grid, whatever the time of the last rotation. For schedule 3,
// 2024-03-10 is 949 weeks after the start, an odd number, so the next two-week step is 2024-03-17,
// at 950 weeks. Schedules 4 to 7 count from the first of the last rotation's month: August 1 plus
// six months is February 1.
TEST_F(LogRotationScheduleTest, DueDatesFollowTheScheduleTable) {
  struct Case {
    int64_t schedule;
    PlistDate last;
    std::string due;
  } cases[] = {
      // The interval grid starts at 2006-01-01 00:00 local time, a Sunday.
      {1, localDate(2024, 3, 9, 0, 0) + std::chrono::seconds(2), "2024-03-10 00:00"},
      {2, localDate(2024, 3, 6, 15, 30), "2024-03-10 00:00"},
      {3, localDate(2024, 3, 6, 15, 30), "2024-03-17 00:00"},
      {4, localDate(2024, 1, 31, 23, 59), "2024-02-01 00:00"},
      {5, localDate(2024, 1, 31, 12, 0), "2024-03-01 00:00"},
      {6, localDate(2024, 8, 15, 12, 0), "2025-02-01 00:00"},
      {7, localDate(2024, 8, 15, 12, 0), "2025-08-01 00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localText(LogRotationSchedule::dueDateAfter(c.last, c.schedule)), c.due) << "schedule " << c.schedule;
  }
}

// No schedule is set, so the monthly default applies. The first check compares 23:58:01 with
// February 1 and stays quiet; the second compares 00:00:01 and rotates.
TEST_F(LogRotationScheduleTest, MonthlyDefaultRotatesFromTheFirstOfTheNextMonth) {
  setLastRotation(localDate(2024, 1, 31, 10, 0));
  EXPECT_EQ(checkAt(localDate(2024, 1, 31, 23, 58)), "2024-02-01 00:00");
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(delayed.empty());

  EXPECT_EQ(checkAt(localDate(2024, 2, 1, 0, 0)), "2024-02-02 00:00");
  EXPECT_EQ(notices, (std::vector<std::string>{"LogRotationDidBegin"}));
  // The new date is stored by the check itself, before the delayed move has run.
  EXPECT_EQ(lastRotation(), localDate(2024, 2, 1, 0, 0) + std::chrono::seconds(2));
  runDelayed();
  EXPECT_EQ(notices, (std::vector<std::string>{"LogRotationDidBegin", "LogRotationDidFinish"}));
}

TEST_F(LogRotationScheduleTest, DailyScheduleRotatesAtMidnightAndWaitsForTheNext) {
  setSchedule(1);
  setLastRotation(localDate(2024, 3, 9, 0, 0) + std::chrono::seconds(2));
  EXPECT_EQ(checkAt(localDate(2024, 3, 10, 0, 0)), "2024-03-11 00:00");
  EXPECT_EQ(notices.size(), 1u);
  // The last rotation is now March 10 00:00:02 and the next due date March 11, so a check at 23:59
  // does nothing.
  EXPECT_EQ(checkAt(localDate(2024, 3, 10, 23, 59)), "2024-03-11 00:00");
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(LogRotationScheduleTest, NeverScheduleStoresTheFirstCheckOnly) {
  setSchedule(0);
  PlistDate first = localDate(2024, 3, 10, 12, 0);
  checkAt(first);
  // With nothing stored, the check saves its own time plus one second; the check in 2030 finds
  // that date and leaves it.
  EXPECT_EQ(lastRotation(), first + std::chrono::seconds(1));
  checkAt(localDate(2030, 3, 10, 12, 0));
  EXPECT_EQ(lastRotation(), first + std::chrono::seconds(1));
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(delayed.empty());
}

TEST_F(LogRotationScheduleTest, InvalidScheduleRotatesYearlyAndSaysSoAtEachRead) {
  for (int64_t number : {int64_t(12), int64_t(-1)}) {
    setSchedule(number);
    // Yearly from February 2023 falls due on 2024-02-01. Under the monthly default the January
    // check would already rotate, so its silence shows that schedule 7 is in use.
    setLastRotation(localDate(2023, 2, 20, 12, 0));
    notices.clear();
    checkAt(localDate(2024, 1, 31, 12, 0));
    EXPECT_TRUE(notices.empty()) << number;
    checkAt(localDate(2024, 2, 1, 0, 0));
    EXPECT_EQ(notices.size(), 1u) << number;
    runDelayed();
    std::string line = "Log rotation schedule setting (#" + std::to_string(number) + ") is invalid, using schedule #7";
    std::string text = logText();
    size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    // Both checks read the setting, so the line must appear twice.
    EXPECT_NE(text.find(line, first + 1), std::string::npos) << "logged once only: " << text;
  }
}

TEST_F(LogRotationScheduleTest, KeepsTheOlderFilesAsSetPlusTheOneRotated) {
  struct Case {
    int64_t keep;
    size_t olderFiles;
  } cases[] = {{0, 1}, {8, 9}, {20, 9}};
  for (const auto& c : cases) {
    auto paths = FileLogr::logFilePaths(10, logger->logFolder());
    // Every place is filled again for each case, since the rotation before may have removed files.
    for (const auto& path : paths) testing::writeFile(path, "old\n");
    preferences->setInteger(c.keep, "KLLogRotationKeep", "com.kavrell.client");
    setLastRotation(localDate(2024, 1, 31, 10, 0));
    checkAt(localDate(2024, 2, 1, 0, 0));
    runDelayed();
    size_t older = 0;
    // Index 0 is the current log, so counting starts at 1. A setting of 8 leaves nine older files,
    // and 20 is expected to leave the same nine.
    for (size_t i = 1; i < paths.size(); ++i) older += std::filesystem::exists(paths[i]) ? 1 : 0;
    EXPECT_EQ(older, c.olderFiles) << "keep " << c.keep;
  }
}

TEST_F(LogRotationScheduleTest, FailedRotationStillLetsTheWritersGoOn) {
  // The replacement is a RotatingLogr too, so the check accepts it and the failure comes only in
  // the delayed block.
  Logr::setSharedLogger(std::make_shared<FailingRotationLogr>());
  setLastRotation(localDate(2024, 1, 31, 10, 0));
  checkAt(localDate(2024, 2, 1, 0, 0));
  runDelayed();
  EXPECT_EQ(notices, (std::vector<std::string>{"LogRotationDidBegin", "LogRotationDidFinish"}));
}

}  // namespace
}  // namespace kavrell
