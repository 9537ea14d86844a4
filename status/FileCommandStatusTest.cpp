/*
 * Checks the progress, counts and percentages that the file and slice statuses publish. Each test
 * makes a status on a RecordingStatusMonitor, changes it and reads back either its values or the
 * monitor's changed report. Reading that report clears the changed flag, so a test reads it once
 * to start clean and again to learn whether the next call changed anything.
 */
#include "status/FileCommandStatus.h"

#include <gtest/gtest.h>

#include "status/SliceCommandStatus.h"
#include "status/testing/RecordingStatusMonitor.h"

namespace kavrell {
namespace {

class FileCommandStatusTest : public ::testing::Test {
 protected:
  // Releases the recorded statuses while the fixture still holds the monitor.
  void TearDown() override { monitor_->forgetStatuses(); }
  std::shared_ptr<RecordingStatusMonitor> monitor_ = std::make_shared<RecordingStatusMonitor>();
};

TEST_F(FileCommandStatusTest, EstimateDrivesTheProgressUntilExceeded) {
  auto status = FileCommandStatus::make(monitor_, "Capturing");
  status->setEstimate(100);
  EXPECT_EQ(status->progressMax(), 100);
  status->incrementEstimateProgress(60);
  // 60 + 40 meets the total of 100 exactly, which still counts as within the estimate.
  status->incrementEstimateProgress(40);
  EXPECT_EQ(status->progress(), 100);
  EXPECT_FALSE(status->progressIndeterminate());

  // One unit past the total: the range turns indeterminate and the progress reads 0.
  status->incrementEstimateProgress(1);
  EXPECT_EQ(status->progress(), 0);
  EXPECT_TRUE(status->progressIndeterminate());
  EXPECT_TRUE(status->estimateExceeded());
  ASSERT_TRUE(monitor_->readChangedReport());
  status->incrementEstimateProgress(5);
  EXPECT_FALSE(monitor_->readChangedReport()) << "an exceeded estimate shows nothing more";

  status->setEstimate(200);
  // The work added while exceeded was not lost: 60 + 40 + 1 + 5 = 106, now within 200.
  EXPECT_EQ(status->progress(), 106);
  EXPECT_EQ(status->progressMin(), 0);
  EXPECT_EQ(status->progressMax(), 200);
  EXPECT_FALSE(status->estimateExceeded());
}

TEST_F(FileCommandStatusTest, NoEstimateLeavesTheProgressAlone) {
  auto status = FileCommandStatus::make(monitor_, "Capturing");
  status->setProgressLongLong(9);
  // With the total still 0, the estimate must not overwrite the 9 set directly.
  status->incrementEstimateProgress(3);
  EXPECT_EQ(status->progress(), 9);
}

TEST_F(FileCommandStatusTest, PercentDuplicateAndItemCount) {
  auto status = FileCommandStatus::make(monitor_, "Capturing");
  ASSERT_TRUE(monitor_->readChangedReport());
  status->setPercentDuplicate(101);
  EXPECT_FALSE(monitor_->readChangedReport());
  EXPECT_TRUE(status->statusValue("dup").isNone());
  status->setPercentDuplicate(50);
  EXPECT_EQ(monitor_->readChangedReport().value()["dup"], PlistValue(50));
  status->setPercentDuplicate(50);
  EXPECT_FALSE(monitor_->readChangedReport()) << "the same share again is no change";

  EXPECT_EQ(status->reportStatus().count("items"), 0u);
  status->setItemCount(12);
  EXPECT_EQ(status->reportStatus()["items"], PlistValue(12));
  status->setItemCount(0);
  EXPECT_EQ(status->reportStatus()["items"], PlistValue(12)) << "the last non-zero count stays";
}

TEST_F(FileCommandStatusTest, SliceCompressionPercent) {
  struct Case {
    int64_t compressed, original, percent;
  };
  // Shares are truncated before the subtraction: 1 of 3 is 33, giving 67, and 2 of 3 is 66, giving
  // 34. The last case would overflow 64 bits when multiplied by 100; its share is just under one
  // half, so 49, giving 51.
  const Case cases[] = {
      {30, 100, 70}, {100, 100, 0}, {150, 100, 0}, {0, 100, 100}, {1, 3, 67}, {2, 3, 34}, {5, 0, 0}, {-5, 0, 0},
      {INT64_MAX / 2, INT64_MAX, 51},
  };
  for (const Case& c : cases) {
    auto status = SliceCommandStatus::make(monitor_, "Slicing");
    status->setRatioCompressed(c.compressed, c.original);
    EXPECT_EQ(status->compression(), c.percent) << c.compressed << "/" << c.original;
    // A result of 0 equals the starting value, so nothing is published under the key.
    if (c.percent != 0) {
      EXPECT_EQ(status->statusValue("cmprsn"), PlistValue(c.percent));
    }
  }
  auto status = SliceCommandStatus::make(monitor_, "Slicing");
  status->setRatioCompressed(30, 100);
  ASSERT_TRUE(monitor_->readChangedReport());
  status->setRatioCompressed(300, 1000);
  EXPECT_FALSE(monitor_->readChangedReport()) << "the same percentage is no change";
}

}  // namespace
}  // namespace kavrell
