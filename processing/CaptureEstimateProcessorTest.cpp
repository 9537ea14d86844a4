#include "processing/CaptureEstimateProcessor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/testing/TestSupport.h"
#include "processing/testing/WalkRecorder.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

struct Totals {
  uint64_t files = 0;
  uint64_t folders = 0;
  int64_t size = 0;
};

// What the estimate should find in the given folders (relative names; "." the root):
// every file and link directly in them, and the folders themselves.
Totals expectedFor(const std::string& root, const std::vector<std::string>& folders) {
  Totals totals;
  for (const std::string& folder : folders) {
    ++totals.folders;
    for (const auto& entry : fs::directory_iterator(root + "/" + folder)) {
      struct stat st {};
      lstat(entry.path().c_str(), &st);
      if (S_ISDIR(st.st_mode)) continue;
      ++totals.files;
      if (S_ISREG(st.st_mode)) totals.size += st.st_blocks * 512;
    }
  }
  return totals;
}

void expectTotals(const CaptureEstimateProcessor& estimate, const Totals& expected) {
  EXPECT_EQ(estimate.fileCount(), expected.files);
  EXPECT_EQ(estimate.folderCount(), expected.folders);
  EXPECT_EQ(estimate.accumulatedSize(), expected.size);
}

std::shared_ptr<CaptureEstimateProcessor> estimateOf(const std::string& path, long condition = 1) {
  auto estimate = CatalogProcessor::make<CaptureEstimateProcessor>(WBDirectory::directoryWithPath(path), nullptr);
  estimate->setRunLock(std::make_shared<ConditionLock>(condition));
  return estimate;
}

class CaptureEstimateProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makeTree(folder.path(), {"top.txt", "a/one.txt", "a/b/two.txt", "a/c/three.txt", "empty/"});
    testing::writeFile(folder.at("a/big.bin"), std::string(200000, 'x'));
    fs::create_symlink("top.txt", folder.at("a/link"));
  }
  TemporaryFolder folder{"kavrell-estimate"};
};

TEST_F(CaptureEstimateProcessorTest, AddsUpEveryFolderOfTheTree) {
  auto estimate = estimateOf(folder.path());
  estimate->process();
  expectTotals(*estimate, expectedFor(folder.path(), {".", "a", "a/b", "a/c", "empty"}));
  EXPECT_GT(estimate->accumulatedSize(), 200000);
}

// A delegate that turns the run switch off at its Nth checkpoint, as the command does
// from its own thread.
class SwitchingDelegate : public testing::CountingDelegate {
 public:
  SwitchingDelegate(std::shared_ptr<ConditionLock> lock, int at) : lock_(std::move(lock)), at_(at) {}
  void cancelOrPauseCheckpoint() override {
    if (++seen_ == at_) {
      lock_->lock();
      lock_->unlockWithCondition(0);
    }
  }

 private:
  std::shared_ptr<ConditionLock> lock_;
  int at_;
  int seen_ = 0;
};

TEST_F(CaptureEstimateProcessorTest, StopsEnteringFoldersWhenTheSwitchIsTurned) {
  // Off from the start: the root's own files only.
  auto estimate = estimateOf(folder.path(), 0);
  estimate->process();
  expectTotals(*estimate, expectedFor(folder.path(), {"."}));

  // Turned off at the first checkpoint inside "a" (then the root's only folder): "a"
  // still counts its own files but enters neither of its folders.
  fs::remove_all(folder.at("empty"));
  estimate = estimateOf(folder.path());
  auto delegate = std::make_shared<SwitchingDelegate>(estimate->runLock(), 2);
  estimate->setDelegate(delegate);
  estimate->process();
  expectTotals(*estimate, expectedFor(folder.path(), {".", "a"}));
}

TEST_F(CaptureEstimateProcessorTest, FoldersTheHistoryCallsUnchangedAreCountedButNotEntered) {
  // Events reported in "a" only: "empty" is stable (counted, nothing below it entered);
  // "a" is walked, and its folders, with no events of their own, count their files but
  // enter nothing.
  testing::makeTree(folder.path(), {"empty/deeper/hidden.txt", "a/b/below/hidden.txt"});
  auto root = EventDirectory::make("root");
  root->insertSubdirectory(EventDirectory::make("a", 0));
  auto estimate = estimateOf(folder.path());
  estimate->setEventDirectory(root);
  estimate->process();
  expectTotals(*estimate, expectedFor(folder.path(), {".", "a", "a/b", "a/c", "empty"}));
}

}  // namespace
}  // namespace kavrell
