#include "processing/CaptureEstimateProcessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/testing/TestSupport.h"
#include "platform/ExtendedAttributes.h"
#include "processing/ItemAttributeNames.h"
#include "processing/CaptureContext.h"
#include "processing/testing/CaptureFixture.h"
#include "processing/testing/WalkRecorder.h"
#include "status/FileCommandStatus.h"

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
      if (S_ISREG(st.st_mode)) totals.size += st.st_size;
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

// Items marked excluded from backups ("false") are left out, folders with all they hold,
// when the estimate honours the mark; any other value, or no honouring, counts them.
TEST_F(CaptureEstimateProcessorTest, LeavesOutWhatIsMarkedExcludedFromBackups) {
  const std::string mark = ItemAttributeNames::kExcludedFromBackup;
  auto setMark = [&](const std::string& path, const std::string& value) {
    return setExtendedAttribute(path, mark, std::vector<uint8_t>(value.begin(), value.end()));
  };
  int err = setMark(folder.at("a/big.bin"), "false");
  if (err == ENOTSUP || err == EOPNOTSUPP) GTEST_SKIP() << "no user extended attributes here";
  ASSERT_EQ(err, 0);
  ASSERT_EQ(setMark(folder.at("a/b"), "false"), 0);
  ASSERT_EQ(setMark(folder.at("a/one.txt"), "true"), 0);
  ASSERT_EQ(setExtendedAttribute(folder.at("a/c/three.txt"), "user.other", {1}), 0);

  auto honouring = estimateOf(folder.path());
  honouring->setHonorsBackupExclusions(true);
  honouring->process();
  Totals expected = expectedFor(folder.path(), {".", "a", "a/c", "empty"});
  expected.files -= 1;
  expected.size -= 200000;
  expectTotals(*honouring, expected);

  auto counting = estimateOf(folder.path());
  counting->process();
  expectTotals(*counting, expectedFor(folder.path(), {".", "a", "a/b", "a/c", "empty"}));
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

// The capture's progress and its estimate measure the same work: once a capture has
// walked a tree, its progress stands exactly at the total the estimate of that tree
// gives, whether the files were read, inherited unchanged or kept with new metadata.
// Many small files, a sparse file and a link make a block count or a byte count alone
// part ways with what the capture does.
class CaptureProgressTest : public testing::CaptureFixture {};

TEST_F(CaptureProgressTest, ACaptureEndsItsProgressAtTheTotalOfItsEstimate) {
  for (int folder = 0; folder < 4; ++folder) {
    fs::create_directory(at("f" + std::to_string(folder)));
    for (int file = 0; file < 60; ++file) {
      testing::writeFile(at("f" + std::to_string(folder) + "/small-" + std::to_string(file)), "a few bytes");
    }
  }
  testing::writeFile(at("f0/large"), std::string(300000, 'l'));
  {
    const int fd = ::open(at("f1/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, 5 << 20), 3);
    ::close(fd);
  }
  fs::create_symlink("f0/large", at("link"));

  auto estimate = estimateOf(source());
  estimate->process();
  auto progressAgainstEstimate = [&](const testing::CaptureResult& result) {
    auto status = result.context->captureStatus();
    status->setEstimate(int64_t(estimate->fileCount() + estimate->folderCount()), estimate->accumulatedSize());
    EXPECT_FALSE(status->estimateExceeded());
    return std::make_pair(status->progress(), status->progressMax());
  };

  const auto first = progressAgainstEstimate(capture());
  EXPECT_EQ(first.first, first.second) << "first capture";
  const auto unchanged = progressAgainstEstimate(capture());
  EXPECT_EQ(unchanged.first, unchanged.second) << "unchanged capture";
  ASSERT_EQ(::chmod(at("f0/large").c_str(), 0600), 0);
  const auto newMetadata = progressAgainstEstimate(capture());
  EXPECT_EQ(newMetadata.first, newMetadata.second) << "capture after a change of permissions";
}

}  // namespace
}  // namespace kavrell
