#include "status/ByteRateCommandStatus.h"

#include <gtest/gtest.h>

#include "status/FileCommandStatus.h"
#include "status/SliceCommandStatus.h"
#include "status/testing/ClockedStatus.h"
#include "status/testing/RecordingStatusMonitor.h"

namespace kavrell {
namespace {

constexpr int64_t kMB = 1000 * 1000;

class ByteRateCommandStatusTest : public ::testing::Test {
 protected:
  void TearDown() override { monitor_->forgetStatuses(); }
  static PlistValue rateOf(CommandStatus& status) { return status.reportStatus()["rate"]; }
  std::shared_ptr<RecordingStatusMonitor> monitor_ = std::make_shared<RecordingStatusMonitor>();
};

TEST_F(ByteRateCommandStatusTest, FileStatusReportsBytesPerMinute) {
  auto status = Clocked<FileCommandStatus>::make(monitor_, "Copying");
  status->advanceByteCount(0);  // opens the first sample
  status->advanceClock(1);
  status->advanceByteCount(kMB);
  EXPECT_TRUE(rateOf(*status).isNone()) << "no report before the update interval";
  status->advanceClock(1);
  status->advanceByteCount(kMB);
  // Partial sample: 2 MB in 2 s.
  EXPECT_EQ(rateOf(*status), PlistValue(60 * kMB));
  for (int second = 3; second <= 5; ++second) {
    status->advanceClock(1);
    status->advanceByteCount(kMB);
  }
  status->advanceClock(1);
  status->advanceByteCount(kMB);
  // The first sample closed: 6 MB in 6 s.
  EXPECT_EQ(rateOf(*status), PlistValue(60 * kMB));
  EXPECT_EQ(status->reportStatus()["bytes"], PlistValue(6 * kMB));

  // A stalled transfer keeps its last rate: nothing is recomputed without a change.
  status->advanceClock(60);
  EXPECT_EQ(rateOf(*status), PlistValue(60 * kMB));
}

TEST_F(ByteRateCommandStatusTest, RingKeepsOnlyTheLastTenSamples) {
  auto status = Clocked<FileCommandStatus>::make(monitor_, "Copying");
  status->setByteCount(0);
  // Ten samples at 1 MB each, then ten at 3 MB each: the first ten drop out.
  for (int64_t perSample : {kMB, 3 * kMB})
    for (int i = 0; i < 10; ++i) {
      status->advanceClock(6);
      status->advanceByteCount(perSample);
    }
  EXPECT_EQ(rateOf(*status), PlistValue(30 * kMB));
  status->advanceClock(6);
  status->advanceByteCount(kMB);  // one of the ten is now 1 MB
  EXPECT_EQ(rateOf(*status), PlistValue(28 * kMB));
}

TEST_F(ByteRateCommandStatusTest, ResetForgetsTheSamples) {
  auto status = Clocked<FileCommandStatus>::make(monitor_, "Copying");
  status->setByteCount(0);
  status->advanceClock(6);
  status->advanceByteCount(60 * kMB);
  EXPECT_EQ(rateOf(*status), PlistValue(600 * kMB));
  status->resetByteRate();
  status->advanceByteCount(0);  // opens a new sample
  status->advanceClock(6);
  status->advanceByteCount(kMB);
  EXPECT_EQ(rateOf(*status), PlistValue(10 * kMB));
}

TEST_F(ByteRateCommandStatusTest, SettingsOfEachKind) {
  // A plain byte-rate status has no update interval and publishes no rate.
  auto plain = Clocked<ByteRateCommandStatus>::make(monitor_, "Reading");
  plain->setByteCount(0);
  plain->advanceClock(10);
  plain->setByteCount(kMB);
  EXPECT_TRUE(rateOf(*plain).isNone());

  // A slice status gives bytes per second over samples of 4 seconds.
  auto slice = Clocked<SliceCommandStatus>::make(monitor_, "Slicing");
  EXPECT_EQ(slice->rateTimeBase(), 1);
  slice->setByteCount(0);
  slice->advanceClock(4);
  slice->setByteCount(8 * kMB);
  EXPECT_EQ(rateOf(*slice), PlistValue(2 * kMB));
}

TEST_F(ByteRateCommandStatusTest, OnlyReportRateLeavesBytesOut) {
  auto status = Clocked<ByteRateCommandStatus>::make(monitor_, "Reading");
  status->setRateUpdateInterval(2);
  status->setOnlyReportRate(true);
  status->setByteCount(0);
  status->advanceClock(6);
  status->setByteCount(3 * kMB);
  PlistDictionary report = status->reportStatus();
  EXPECT_EQ(report["rate"], PlistValue(30 * kMB));
  EXPECT_EQ(report.count("bytes"), 0u);
}

TEST_F(ByteRateCommandStatusTest, ClockThatDoesNotMovePublishesNoRate) {
  auto status = Clocked<ByteRateCommandStatus>::make(monitor_, "Reading");
  status->setRateUpdateInterval(2);
  status->setRateResolution(0);
  status->setByteCount(0);
  status->setByteCount(kMB);  // a zero-length sample closes at once
  EXPECT_TRUE(rateOf(*status).isNone());
}

}  // namespace
}  // namespace kavrell
