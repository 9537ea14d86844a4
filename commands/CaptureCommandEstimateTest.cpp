// The capture's size estimate on its own thread: what it counts, and how it ends when
// the capture asks it to stop or is cancelled.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/CaptureCommand.h"
#include "status/FileCommandStatus.h"
#include "status/testing/RecordingStatusMonitor.h"
#include "commands/testing/ArchiveCommandFixture.h"
#include "foundation/WBVolumeInfo.h"
#include "processing/CaptureContext.h"
#include "processing/CatalogProcessor.h"
#include "processing/testing/WalkRecorder.h"

namespace kavrell {
namespace {

using testing::makeTree;
using testing::ScopedEnvironment;

// A capture command set up as execute leaves it before the estimate starts: the archive
// open, the targets resolved, a capture context with its status. The estimate's walk can
// be held at its first checkpoint inside a chosen folder until the capture asks it to
// stop, or until the test cancels the command.
class EstimateProbe : public CaptureCommand {
 public:
  EstimateProbe() : CaptureCommand(Private{}) {}

  void prepare(const RepositoryPackage::Ref& package, const std::vector<std::string>& targets) {
    setRepository(package);
    for (const auto& target : targets) captureTargets_.push_back(WBFileInfo::infoForPath(target));
    ignoreHistory_ = true;
    auto delegate = std::make_shared<testing::CountingDelegate>(0, std::make_shared<RecordingStatusMonitor>());
    delegate_ = delegate;
    captureContext_ = std::make_shared<CaptureContext>(delegate, package);
    captureContext_->createStatusReporters();
  }
  int64_t reportedEstimate() const { return captureContext_->captureStatus()->progressMax(); }
  bool estimateGone() const { return !estimateLock_ && !estimateThread_.joinable(); }
  long estimateCondition() const { return estimateLock_ ? estimateLock_->condition() : -1; }

  // The walk stops at its first checkpoint below this folder.
  std::string holdBelow;
  std::atomic<bool> held{false};
  std::atomic<bool> cancelNow{false};
  // Fails the walk where it would be held, as a broken folder would.
  bool failThere = false;

  // The estimate's walk asks this before it enters each folder.
  bool canceled() override {
    if (!holdBelow.empty() && !held) {
      auto processor = CatalogProcessor::activeProcessor();
      if (processor && (processor->directory()->cPath() + "/").rfind(holdBelow + "/", 0) == 0) {
        held = true;
        if (failThere) throw KLException(KLException::Bug, "walk failed for the test");
        auto lock = estimateLock_;
        testing::waitUntil([&] { return cancelNow.load() || lock->condition() == kEstimateStopAsked; },
                           std::chrono::milliseconds(20000));
      }
    }
    return cancelNow || CaptureCommand::canceled();
  }

 private:
  std::shared_ptr<ProcessDelegate> delegate_;
};

class CaptureEstimateTest : public testing::ArchiveCommandTest {
 protected:
  void SetUp() override {
    // No real system place may hide the test's folders (they lie below /tmp).
    std::filesystem::create_directories(folder_.at("sysroot"));
    local_.emplace("KAVRELL_LOCAL_ROOT", folder_.at("sysroot"));
    CaptureSnapshot::setMountBaseDirectoriesForTesting(std::vector<std::string>{});
    package_ = RepositoryPackage::makeWithRepositoryPath(createArchive());
    package_->prepareWithMode(PreparationMode::captureWithDataHash());
  }
  void TearDown() override {
    CaptureSnapshot::setMountBaseDirectoriesForTesting(std::nullopt);
    package_->close();
  }

  std::shared_ptr<EstimateProbe> probe(const std::vector<std::string>& targets) {
    auto command = std::make_shared<EstimateProbe>();
    command->prepare(package_, targets);
    return command;
  }

  // The folders the walk passes from the top of the volume down to the path, both included.
  static int64_t foldersOnTheWay(const std::string& path) {
    auto relative = WBVolumeInfo::volumeInfoForPath(path)->relativePathOfPath(*WBPath::pathWithCPath(path));
    EXPECT_TRUE(relative);
    int64_t folders = 1;
    if (relative && !relative->empty()) folders += 1 + std::count(relative->begin(), relative->end(), '/');
    return folders;
  }

  // How often the text was logged since the last call.
  size_t logged(const std::string& text) {
    auto lines = log_.logger()->flushed();
    size_t count = 0;
    for (size_t i = linesSeen_; i < lines.size(); ++i) count += text.empty() ? 0 : testing::occurrences(lines[i], text);
    linesSeen_ = lines.size();
    return count;
  }

  static std::string bytes(size_t size, char fill) { return std::string(size, fill); }

  std::optional<ScopedEnvironment> local_;
  size_t linesSeen_ = 0;
  RepositoryPackage::Ref package_;
};

// Two targets on one volume: one folder, one file beside a large file that is not a target.
TEST_F(CaptureEstimateTest, TwoTargetsCountOnlyTheirTreesAndTheFoldersLeadingToThem) {
  const std::string base = folder_.at("tree");
  makeTree(base, {"a/sub/", "c/sub/", "d/"});
  testing::writeFile(base + "/a/one", bytes(30000, 'a'));
  testing::writeFile(base + "/a/sub/two", bytes(5000, 'b'));
  testing::writeFile(base + "/c/note.txt", bytes(9000, 'c'));
  testing::writeFile(base + "/c/big", bytes(2 << 20, 'd'));
  testing::writeFile(base + "/c/sub/more", bytes(100000, 'e'));
  testing::writeFile(base + "/d/other", bytes(300000, 'f'));

  auto command = probe({base + "/a", base + "/c/note.txt"});
  command->startEstimateThread({WBVolumeInfo::volumeInfoForPath(base)});
  ASSERT_TRUE(testing::waitUntil([&] { return command->estimateCondition() == CaptureCommand::kEstimateEnded; },
                                 std::chrono::milliseconds(20000)));
  command->stopEstimateThread();
  ASSERT_TRUE(command->estimateGone());

  // The files' lengths, not the blocks they take; every file and folder weighs the same.
  const int64_t bytes = 30000 + 5000 + 9000;
  // The top of the volume to the tree, then a, a/sub and c.
  const int64_t items = 3 + foldersOnTheWay(base) + 3;
  EXPECT_EQ(command->reportedEstimate(), bytes + FileCommandStatus::kEstimateBytesPerItem * items);
}

// The capture finished its walk (stop) or was cancelled while the estimate was in a large
// tree, or the walk failed there: the estimate ends at its next folder, reports what it
// counted, never passes a failure on (it logs it once), and stopEstimateThread returns.
TEST_F(CaptureEstimateTest, StopCancelOrFailureEndsALongEstimateAtItsNextFolder) {
  const std::string base = folder_.at("wide");
  std::vector<std::string> items;
  for (int i = 0; i < 300; ++i) items.push_back("d" + std::to_string(i) + "/file");
  makeTree(base, items);

  enum class End { Stop, Cancel, Failure };
  for (End end : {End::Stop, End::Cancel, End::Failure}) {
    SCOPED_TRACE(int(end));
    logged("");
    auto command = probe({base});
    command->holdBelow = base;
    command->failThere = end == End::Failure;
    command->startEstimateThread({WBVolumeInfo::volumeInfoForPath(base)});
    ASSERT_TRUE(testing::waitUntil([&] { return command->held.load(); }, std::chrono::milliseconds(20000)));
    if (end == End::Cancel) command->cancelNow = true;
    if (end != End::Stop) {
      // The estimate ends by itself.
      EXPECT_TRUE(testing::waitUntil([&] { return command->estimateCondition() == CaptureCommand::kEstimateEnded; },
                                     std::chrono::milliseconds(20000)));
    }
    auto asked = std::chrono::steady_clock::now();
    command->stopEstimateThread();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    EXPECT_TRUE(command->estimateGone());
    // Ended before the first subfolder: the folders on the way are counted, not the 300.
    if (end != End::Failure) {
      EXPECT_EQ(command->reportedEstimate(), foldersOnTheWay(base) * FileCommandStatus::kEstimateBytesPerItem);
    }
    // A second stop, as the capture makes at its end, does nothing.
    command->stopEstimateThread();

    EXPECT_EQ(logged("Capture estimate encountered problems"), end == End::Failure ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kavrell
