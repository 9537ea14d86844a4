/*
 * Drives plain, index, compact and correction statuses against a recording monitor and checks
 * three things: which status is current, what the flag word holds and what the report dictionary
 * carries. The fixture gives each test a fresh monitor, and the statuses are made through make, so
 * creation itself already activates them. Several checks therefore take a baseline, or read a
 * report, before the change they are about. The last test repeats the updates from several threads
 * while another one reads reports.
 */
#include "status/CommandStatus.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "status/CompactCommandStatus.h"
#include "status/CorrectionCommandStatus.h"
#include "status/IndexCommandStatus.h"
#include "status/testing/RecordingStatusMonitor.h"

namespace kavrell {
namespace {

class CommandStatusTest : public ::testing::Test {
 protected:
  void TearDown() override { monitor_->forgetStatuses(); }
  // Statuses hold the monitor weakly, so this pointer keeps it alive during a test. It must be a
  // shared_ptr because setStatusWithDescription calls shared_from_this.
  std::shared_ptr<RecordingStatusMonitor> monitor_ = std::make_shared<RecordingStatusMonitor>();
};

TEST_F(CommandStatusTest, NewestOrLastChangedStatusIsCurrent) {
  auto first = CommandStatus::make(monitor_, "Reading");
  EXPECT_EQ(monitor_->currentStatus(), first);
  auto second = CommandStatus::make(monitor_, "Writing");
  EXPECT_EQ(monitor_->currentStatus(), second);
  first->incrementProgress();
  EXPECT_EQ(monitor_->currentStatus(), first);
  second->setTaskDescription("Writing more");
  EXPECT_EQ(monitor_->currentStatus(), second);
  // Two creations and two switches back make four entries. The further setters run inside each
  // make add none, since the status is current by then.
  ASSERT_EQ(monitor_->statuses.size(), 4u);
}

TEST_F(CommandStatusTest, FlagWordSparesTheMonitorOnceActivatedByIt) {
  auto first = CommandStatus::make(monitor_, "Reading");
  // Current since its creation, yet its active bit is clear: each change asks the
  // monitor, which finds it current and changes nothing.
  EXPECT_EQ(first->flags(), 0u);
  // Creation has asked the monitor already, so only the difference from here on counts.
  size_t asked = monitor_->activationRequests;
  first->incrementProgress();
  EXPECT_EQ(monitor_->activationRequests, asked + 1);
  // The monitor found the status current and did not call setActiveFlags, so the word holds the
  // changed bit alone.
  EXPECT_EQ(first->flags(), CommandStatus::kChangedFlag);

  auto second = CommandStatus::make(monitor_, "Writing");
  EXPECT_EQ(first->flags(), 0u);
  first->incrementProgress();  // made current anew: active and changed
  EXPECT_EQ(first->flags(), CommandStatus::kActiveFlag | CommandStatus::kChangedFlag);
  EXPECT_EQ(second->flags(), 0u);

  // A new baseline: the increment above did ask the monitor, because losing its place to the
  // second status had cleared the first one's word.
  asked = monitor_->activationRequests;
  // This read takes the word from 3 to 1. The next read finds no changed bit and answers nothing,
  // and the later setter brings the word back to 3 without asking the monitor.
  ASSERT_TRUE(monitor_->readChangedReport());
  EXPECT_EQ(first->flags(), CommandStatus::kActiveFlag);
  EXPECT_FALSE(monitor_->readChangedReport());
  first->setProgressLongLong(7);
  EXPECT_EQ(monitor_->activationRequests, asked);
  EXPECT_EQ(first->flags(), CommandStatus::kActiveFlag | CommandStatus::kChangedFlag);
}

TEST_F(CommandStatusTest, ReportCarriesTheBaseKeys) {
  auto status = CommandStatus::make(monitor_, "Checking");
  PlistDictionary fresh = status->reportStatus();
  // "value" and "alt" are written by the report itself, the other three by creation. "bytes" is
  // missing because the count is still 0.
  EXPECT_EQ(fresh, (PlistDictionary{{"task", "Checking"}, {"min", 0}, {"max", 0}, {"value", 0}, {"alt", false}}));
  EXPECT_TRUE(status->progressIndeterminate());

  status->setProgressMinMax(10, 20);
  EXPECT_EQ(status->progress(), 10);
  EXPECT_FALSE(status->progressIndeterminate());
  // Setting the range restarted the progress at 10, so 5 and 1 more give the 16 expected below, as
  // 5 and 2 bytes give 7.
  status->advanceProgress(5);
  status->incrementProgress();
  status->setByteCount(5);
  status->advanceByteCount(2);
  status->setHasAlternateDescription(true);
  PlistDictionary report = status->reportStatus();
  EXPECT_EQ(report["min"], PlistValue(10));
  EXPECT_EQ(report["max"], PlistValue(20));
  EXPECT_EQ(report["value"], PlistValue(16));
  EXPECT_EQ(report["bytes"], PlistValue(7));
  EXPECT_EQ(report["alt"], PlistValue(true));

  // A byte count back at 0 leaves its last non-zero value published.
  status->setByteCount(0);
  EXPECT_EQ(status->reportStatus()["bytes"], PlistValue(7));
  // A value beyond 32 bits shows that the progress reaches the report in full width.
  status->setProgressUnsignedInteger(uint64_t(1) << 40);
  EXPECT_EQ(status->reportStatus()["value"], PlistValue(int64_t(1) << 40));
}

TEST_F(CommandStatusTest, StatusValuesSetRemoveAndIgnoreAnEmptyKey) {
  auto status = CommandStatus::make(monitor_, "Checking");
  status->setStatusDecimalValue("count", -3);
  EXPECT_EQ(status->statusValue("count"), PlistValue(-3));
  status->setStatusValue("count", std::nullopt);
  EXPECT_TRUE(status->statusValue("count").isNone());
  // statusValue answers None for an absent key, so the report is checked too, to tell a removed
  // key from one holding None.
  EXPECT_EQ(status->reportStatus().count("count"), 0u);
  status->setStatusValue("", PlistValue("x"));
  EXPECT_EQ(status->reportStatus().count(""), 0u);
}

TEST_F(CommandStatusTest, WorksWithoutAMonitor) {
  // With no monitor to lock, activate does nothing and the setters still store their values.
  auto status = CommandStatus::make(nullptr, "Alone");
  status->setProgressMinMax(0, 4);
  status->incrementProgress();
  EXPECT_EQ(status->progress(), 1);
  EXPECT_EQ(status->taskDescription(), "Alone");
}

TEST_F(CommandStatusTest, MonitorMakesAPlainStatusFromADescription) {
  monitor_->setStatusWithDescription("Repairing archive");
  auto current = monitor_->currentStatus();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->taskDescription(), "Repairing archive");
  EXPECT_EQ(current->statusMonitor(), monitor_);
}

TEST_F(CommandStatusTest, IndexStatusPublishesOnlyNonZeroCountsOfItsFourTypes) {
  auto status = IndexCommandStatus::make(monitor_, "Indexing");
  // Type t gets the count t + 1, so each number below tells its type: 2 is type 1, 4 is type 3 and
  // 7 is type 6.
  for (unsigned type = 0; type < IndexCommandStatus::kPackageTypeCount; ++type) status->advancePackageCount(type + 1, type);
  status->setFolderCount(0);
  status->advancePackageCount(5, 7);  // no such type
  PlistDictionary report = status->reportStatus();
  EXPECT_EQ(report["varnia"], PlistValue(2u));
  EXPECT_EQ(report["files"], PlistValue(4u));
  EXPECT_EQ(report.count("folders"), 0u);
  EXPECT_EQ(report["layers"], PlistValue(7u));
  EXPECT_EQ(report.size(), 8u);  // the five base keys and three counts
  // Type 5 is counted but not published: its 6 can be read here, yet the report above has no key
  // for it.
  EXPECT_EQ(status->packageCount(5), 6u);

  // Uses up the changes made so far, so that the next read can answer only for the amount of 0.
  ASSERT_TRUE(monitor_->readChangedReport());
  status->advancePackageCount(0, 1);
  EXPECT_FALSE(monitor_->readChangedReport()) << "an amount of 0 is no change";
  status->setLayerCount(9);
  EXPECT_EQ(monitor_->readChangedReport().value()["layers"], PlistValue(9u));
}

TEST_F(CommandStatusTest, CompactAndCorrectionPublishTheMovedTotal) {
  auto compact = CompactCommandStatus::make(monitor_, "Compacting");
  compact->setMoved(4096);
  // The two kinds have setters of different names but publish under the same key, "moved".
  EXPECT_EQ(compact->reportStatus()["moved"], PlistValue(4096));
  auto correction = CorrectionCommandStatus::make(monitor_, "Adding error correction");
  correction->setRedundantCount(512);
  EXPECT_EQ(correction->reportStatus()["moved"], PlistValue(512));
}

// Workers update two statuses while a reader plays the monitor's report cycle; every
// update must land and the reads must see whole dictionaries.
TEST_F(CommandStatusTest, UpdatesFromSeveralThreadsAllLand) {
  auto files = IndexCommandStatus::make(monitor_, "Indexing");
  auto bytes = CommandStatus::make(monitor_, "Copying");
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // Answers nothing when there is no change since the last read. The report may be of either
      // status, as the workers keep taking the current place from one another; both have a task.
      if (auto report = monitor_->readChangedReport()) {
        EXPECT_TRUE((*report)["task"].isString());
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        files->incrementProgress();
        files->advancePackageCount(1, 3);
        bytes->advanceProgress(2);
        // Each worker writes a key of its own, so its last round, 4999, must be what remains
        // whatever the interleaving.
        bytes->setStatusDecimalValue("worker" + std::to_string(t), i);
      }
    });
  for (auto& worker : workers) worker.join();
  // Set only after the workers have joined, so the reader keeps running for as long as they
  // update.
  done = true;
  reader.join();
  // 4 threads of 5000 rounds make 20000 steps here, and 40000 for the other status, which advances
  // by 2. A lost update would leave the sum short.
  EXPECT_EQ(files->progress(), kThreads * kRounds);
  EXPECT_EQ(files->packageCount(3), uint64_t(kThreads * kRounds));
  EXPECT_EQ(bytes->progress(), 2 * kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(bytes->statusValue("worker" + std::to_string(t)), PlistValue(kRounds - 1));
  auto current = monitor_->currentStatus();
  // Which status changed last depends on scheduling, so either may be current.
  EXPECT_TRUE(current == files || current == bytes);
}

}  // namespace
}  // namespace kavrell
