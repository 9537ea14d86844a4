// Self-mending: an action killed (SIGKILL) at any moment while it changes the data file
// in place leaves an archive that the next modifying open mends, after which every
// record committed before the action reads back byte for byte and the indexes agree
// with the data file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/FileCalls.h"
#include "platform/FileLocks.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/DataPackage.h"
#include "repository/package/FillMap.h"
#include "repository/package/NewDataPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using testing::ArchiveFixture;

constexpr int kKilled = 128 + SIGKILL;

// Counts the header writes of the data file made while records written before them had
// not reached the disk: a power cut may keep such a header and lose its records.
class HeaderOrderCalls : public FaultyFileCalls {
 public:
  int open(const char* path, int flags, mode_t mode) override {
    return noted(FaultyFileCalls::open(path, flags, mode), path);
  }
  int openAt(int dirfd, const char* name, const char* path, int flags, mode_t mode) override {
    return noted(FaultyFileCalls::openAt(dirfd, name, path, flags, mode), path);
  }
  int close(int fd) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      dataFiles_.erase(fd);
    }
    return FaultyFileCalls::close(fd);
  }
  ssize_t pwrite(int fd, const void* data, size_t length, off_t position) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (dataFiles_.count(fd)) {
        if (position != 0) {
          unsynced_ = true;
        } else if (unsynced_) {
          ++headersAheadOfRecords_;
        }
      }
    }
    return FaultyFileCalls::pwrite(fd, data, length, position);
  }
  int fdatasync(int fd) override { return synced(fd, FaultyFileCalls::fdatasync(fd)); }
  int fsync(int fd) override { return synced(fd, FaultyFileCalls::fsync(fd)); }
  int headersAheadOfRecords() const { return headersAheadOfRecords_; }

 private:
  int noted(int fd, const char* path) {
    if (fd >= 0 && std::filesystem::path(path).filename() == "repository.data") {
      std::lock_guard<std::mutex> guard(lock_);
      dataFiles_.insert(fd);
    }
    return fd;
  }
  int synced(int fd, int result) {
    std::lock_guard<std::mutex> guard(lock_);
    if (result == 0 && dataFiles_.count(fd)) unsynced_ = false;
    return result;
  }

  std::mutex lock_;
  std::set<int> dataFiles_;
  bool unsynced_ = false;
  int headersAheadOfRecords_ = 0;
};

// Drops what was not synced the moment the process reaches a named point, and ends it.
class PowerCutAt : public FaultyFileCalls {
 public:
  explicit PowerCutAt(std::string point) : point_(std::move(point)) {}
  void point(const char* name) override {
    if (point_ != name) return FaultyFileCalls::point(name);
    powerCut();
    ::_exit(kPowerCut);
  }
  static constexpr int kPowerCut = 9;

 private:
  std::string point_;
};

class SelfMendingTest : public ArchiveFixture {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // A child forked while another thread is inside the sanitizer's allocator can hang;
    // the normal build runs these tests.
    GTEST_SKIP() << "crash tests fork the test process";
#endif
    ArchiveFixture::SetUp();
    auto package = openForCapture();
    for (uint32_t i = 0; i < 12; ++i) {
      auto block = randomBlock(8192 + 1000 * i, 100 + i);
      committed_[package->writeData(block.data(), block.size())] = block;
    }
    // Free a record's space in a committed action, so the next one has a hole to reuse.
    package->packageStore()->packageSink()->erasePackage(erased_ = committed_.begin()->first,
                                                          *package->packageStore()->packageSource());
    committed_.erase(erased_);
    package->finish();
    package->close();
  }

  // Runs `action` on a capture open in a child process that is killed by `arm`'s fault
  // (or by the action itself); answers the child's status.
  int runKilledAction(const std::function<void(RepositoryPackage&)>& action,
                      const std::function<void(FaultyFileCalls&)>& arm = nullptr) {
    return testing::runInChild([&] {
      try {
        auto package = openForCapture();
        FaultyFileCalls calls;
        ScopedFileCalls scoped(calls);
        calls_ = &calls;
        if (arm) arm(calls);
        action(*package);
        return 0;
      } catch (...) {
        return 1;
      }
    });
  }

  // The next capture open mends the archive; the committed records read back; writing
  // them again stores nothing; any other record the index holds is one of `maybeNew`
  // (blocks the killed action wrote); the archive takes new records and commits again.
  // What survives becomes committed for the next round.
  void expectMendedAndIntact(bool expectRepairLine, const std::vector<std::vector<uint8_t>>& maybeNew = {}) {
    // Kept for the whole run: background threads of the archive may still log to it.
    static std::vector<std::shared_ptr<testing::CaptureLogr>> loggers;
    auto logger = std::make_shared<testing::CaptureLogr>();
    loggers.push_back(logger);
    auto previous = Logr::shared();
    Logr::setSharedLogger(logger);
    auto package = openForCapture();
    Logr::setSharedLogger(previous);
    bool repaired = false;
    for (const auto& line : logger->written())
      if (line.find("Archive automatically repaired") != std::string::npos) repaired = true;
    if (expectRepairLine) {
      EXPECT_TRUE(repaired);
    }
    auto survivors = checkRecords(*package, maybeNew);
    auto fresh = randomBlock(20000, 999);
    uint32_t number = package->writeData(fresh.data(), fresh.size());
    package->finish();
    package->close();
    committed_.insert(survivors.begin(), survivors.end());
    committed_[number] = fresh;
    auto again = openForCapture();
    checkRecords(*again, {});
    again->close();
  }

  // The names of the archive's files that differ from `before` (made, changed or gone);
  // the access files (".owner", ".lock", ...) are not looked at.
  std::vector<std::string> changedFiles(const std::map<std::string, std::string>& before) const {
    std::vector<std::string> changed;
    const auto after = snapshot();
    for (const auto& [name, bytes] : after) {
      if (name[0] == '.') continue;
      auto was = before.find(name);
      if (was == before.end() || was->second != bytes) changed.push_back(name);
    }
    for (const auto& [name, bytes] : before)
      if (name[0] != '.' && !after.count(name)) changed.push_back(name);
    return changed;
  }

  // Answers the records beyond the committed ones, each checked to be one of `maybeNew`.
  std::map<uint32_t, std::vector<uint8_t>> checkRecords(RepositoryPackage& package,
                                                        const std::vector<std::vector<uint8_t>>& maybeNew) {
    for (const auto& [number, block] : committed_) {
      EXPECT_EQ(readBlock(package, number), block) << "record " << number;
      uint64_t written = 1;
      EXPECT_EQ(package.writeData(block.data(), block.size(), &written), number);
      EXPECT_EQ(written, 0u) << "record " << number;
    }
    std::map<uint32_t, std::vector<uint8_t>> survivors;
    const auto index = package.packageIndex();
    for (uint32_t number = 1; number <= index->highestPackageNumber(); ++number) {
      if (!index->isAssigned(number) || committed_.count(number)) continue;
      auto block = readBlock(package, number);
      EXPECT_NE(std::find(maybeNew.begin(), maybeNew.end(), block), maybeNew.end())
          << "record " << number << " holds no block the action wrote";
      survivors[number] = block;
    }
    EXPECT_EQ(index->countPackages(), committed_.size() + survivors.size());
    return survivors;
  }

  // The blocks newBlocks writes.
  static std::vector<std::vector<uint8_t>> knownNewBlocks(int count) {
    std::vector<std::vector<uint8_t>> blocks;
    for (int i = 0; i < count; ++i) blocks.push_back(randomBlock(6000 + 3000 * i, 500 + i));
    return blocks;
  }

  std::map<uint32_t, std::vector<uint8_t>> newBlocks(RepositoryPackage& package, int count) {
    std::map<uint32_t, std::vector<uint8_t>> blocks;
    for (int i = 0; i < count; ++i) {
      auto block = randomBlock(6000 + 3000 * i, 500 + i);
      blocks[package.writeData(block.data(), block.size())] = block;
    }
    return blocks;
  }

  // A capture killed between the data file's commit and the promotion of its index
  // files; answers the data file's length before it.
  uintmax_t commitDataFileAheadOfItsIndexFiles() {
    const auto before = std::filesystem::file_size(pathOf("repository.data"));
    std::vector<std::vector<uint8_t>> written;
    for (int i = 0; i < 4; ++i) written.push_back(randomBlock(7000 + 900 * i, 700 + i));
    int status = runKilledAction([&](RepositoryPackage& package) {
      for (const auto& block : written) package.writeData(block.data(), block.size());
      auto store = package.packageStore();
      store->packageSink()->writePendingPackages();
      store->willCommit();
      store->commit();
      ::kill(::getpid(), SIGKILL);
    });
    EXPECT_EQ(status, kKilled);
    EXPECT_GT(std::filesystem::file_size(pathOf("repository.data")), before);
    return before;
  }

  std::map<uint32_t, std::vector<uint8_t>> committed_;
  uint32_t erased_ = 0;
  FaultyFileCalls* calls_ = nullptr;  // in the child: the calls its action runs under
};

TEST_F(SelfMendingTest, KilledAfterNewRecords) {
  int status = runKilledAction([&](RepositoryPackage& package) {
    newBlocks(package, 6);
    ::kill(::getpid(), SIGKILL);
  });
  ASSERT_EQ(status, kKilled);
  expectMendedAndIntact(true);
}

TEST_F(SelfMendingTest, KilledInTheMiddleOfAnEnvelope) {
  for (uint64_t nth : {1, 2, 5}) {
    SCOPED_TRACE(nth);
    int status = runKilledAction([&](RepositoryPackage& package) { newBlocks(package, 6); },
                                 [&](FaultyFileCalls& calls) { calls.killAtWrite(nth); });
    ASSERT_EQ(status, kKilled);
    // A kill before the first byte reached the file leaves nothing to mend.
    expectMendedAndIntact(false);
  }
}

TEST_F(SelfMendingTest, KilledAfterRewritingAndErasingCommittedRecords) {
  int status = runKilledAction([&](RepositoryPackage& package) {
    auto store = package.packageStore();
    auto target = committed_.rbegin()->first;
    auto replacement = randomBlock(committed_.rbegin()->second.size() / 2, 77);
    NewDataPackage record(store->packageSink()->envelopeSink());
    record.setData(replacement.data(), replacement.size());
    record.setNumber(target);
    store->packageSink()->rewritePackage(record, *store->packageSource());
    store->packageSink()->erasePackage(std::next(committed_.begin())->first, *store->packageSource());
    newBlocks(package, 4);  // may take the freed space only if quarantine fails
    ::kill(::getpid(), SIGKILL);
  });
  ASSERT_EQ(status, kKilled);
  expectMendedAndIntact(true);
}

TEST_F(SelfMendingTest, KilledWhileFinishing) {
  // Each write of finish (fills, index files, the data file's header) in turn.
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    int status = runKilledAction(
        [&](RepositoryPackage& package) {
          newBlocks(package, 3);
          calls_->killAtWrite(nth);
          package.finish();
          package.close();
        });
    expectMendedAndIntact(false, knownNewBlocks(3));
    if (status != kKilled) break;  // finish and close ran to the end
    ASSERT_LT(nth, 400u);
  }
}

TEST_F(SelfMendingTest, KilledDuringPromotion) {
  int status = runKilledAction(
      [&](RepositoryPackage& package) {
        newBlocks(package, 3);
        calls_->stopAt("scribble.promote.file", FaultyFileCalls::StopAction::Kill);
        package.finish();
        package.close();
      });
  ASSERT_EQ(status, kKilled);
  ASSERT_TRUE(exists("promotion.journal"));
  // A reading open finishes the promotion as a writer would, then reads.
  auto reader = RepositoryPackage::makeWithRepositoryPath(archivePath());
  reader->prepareWithMode(PreparationMode::kRestore);
  EXPECT_FALSE(exists("promotion.journal"));
  EXPECT_EQ(reader->accessMode(), RepositoryPackage::kAccessReadShared);
  for (const auto& [number, block] : committed_) EXPECT_EQ(readBlock(*reader, number), block) << "record " << number;
  reader->close();
  expectMendedAndIntact(false, knownNewBlocks(3));
}

// A reading open that cannot take the archive for writing leaves the journal and every
// file as they are and says what finishes the commit; while another process holds the
// archive it is "busy", so that a command waits for it.
TEST_F(SelfMendingTest, ReadingOpenThatCannotWriteLeavesTheUnfinishedCommit) {
  ASSERT_EQ(runKilledAction([&](RepositoryPackage& package) {
              newBlocks(package, 3);
              calls_->stopAt("scribble.promote.file", FaultyFileCalls::StopAction::Kill);
              package.finish();
              package.close();
            }),
            kKilled);
  // Another reader's hold, by both kinds of lock the archive may use.
  const int held = ::open(pathOf(RepositoryPackage::kOwnerFileName).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(lockRecord(held, LockKind::Shared, false), 0);
  ASSERT_EQ(lockFlock(held, LockKind::Shared, false), 0);
  auto before = snapshot();
  auto reader = RepositoryPackage::makeWithRepositoryPath(archivePath());
  const KLException refused = testing::raised([&] { reader->prepareWithMode(PreparationMode::kRestore); });
  EXPECT_EQ(refused.reason().rfind("archive has an unfinished commit", 0), 0u) << refused.what();
  EXPECT_NE(refused.reason().find("capture"), std::string::npos) << refused.reason();
  EXPECT_TRUE(refused.hasFlag(".Busy")) << refused.what();
  EXPECT_FALSE(reader->isOpen());
  EXPECT_EQ(reader->accessMode(), RepositoryPackage::kAccessNone);
  EXPECT_EQ(changedFiles(before), std::vector<std::string>{});
  ::close(held);
  // Once the other hold is gone the same open goes through.
  reader->prepareWithMode(PreparationMode::kRestore);
  EXPECT_FALSE(exists("promotion.journal"));
  reader->close();
  expectMendedAndIntact(false, knownNewBlocks(3));
}

TEST_F(SelfMendingTest, ReadingOpenLeavesAMendableArchiveUntouched) {
  ASSERT_EQ(runKilledAction([&](RepositoryPackage& package) {
              newBlocks(package, 2);
              ::kill(::getpid(), SIGKILL);
            }),
            kKilled);
  auto before = snapshot();
  static auto logger = std::make_shared<testing::CaptureLogr>();
  auto previous = Logr::shared();
  Logr::setSharedLogger(logger);
  auto reader = RepositoryPackage::makeWithRepositoryPath(archivePath());
  reader->prepareWithMode(PreparationMode::kRestore);
  for (const auto& [number, block] : committed_) EXPECT_EQ(readBlock(*reader, number), block);
  reader->close();
  Logr::setSharedLogger(previous);
  bool noted = false;
  for (const auto& line : logger->written())
    if (line.find("Archive contains auto-repair information") != std::string::npos) noted = true;
  EXPECT_TRUE(noted);
  auto after = snapshot();
  EXPECT_EQ(after["repository.data"], before["repository.data"]);
  expectMendedAndIntact(true);
}

TEST_F(SelfMendingTest, ArchiveWithoutMendingFlagsIsNotMended) {
  // Appended bytes behind a cleanly closed data file are damage, not an interrupted action.
  {
    std::ofstream out(pathOf("repository.data"), std::ios::binary | std::ios::app);
    out << std::string(64, '\0');
  }
  auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
  try {
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    ADD_FAILURE() << "damaged archive opened";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".DataBad")) << e.what();
  }
  EXPECT_FALSE(package->isOpen());
}

TEST_F(SelfMendingTest, DataFileCommittedWithoutItsIndexFilesIsCutBackToWhatTheyKnow) {
  const auto before = commitDataFileAheadOfItsIndexFiles();
  // The records the index files never placed are gone with the stretch that held them.
  auto package = openForCapture();
  EXPECT_EQ(package->packageStore()->content()->eof(), before);
  package->close();
  expectMendedAndIntact(false);
}

// An open that must have a mended archive but reads the data file only (verify) mends
// through a nested open, which needs the index files to find their end as much as any.
TEST_F(SelfMendingTest, MendingReadingOpenCutsTheRecordsNoIndexFileNamed) {
  const auto before = commitDataFileAheadOfItsIndexFiles();
  using namespace PreparationMode;
  auto reader = RepositoryPackage::makeWithRepositoryPath(archivePath());
  reader->prepareWithMode(word({.options = kRead | kMustBeMended, .fillMap = kFieldReadOnly,
                                .packageIndex = kFieldReadOnly, .packageStore = kFieldReadOnly}));
  EXPECT_EQ(reader->packageStore()->content()->eof(), before);
  for (const auto& [number, block] : committed_) EXPECT_EQ(readBlock(*reader, number), block);
  reader->close();
  expectMendedAndIntact(false);
}

// The mend word opens what the mend reads to find the index files' end.
TEST_F(SelfMendingTest, MendWordOpensWhatTheMendReads) {
  const auto before = commitDataFileAheadOfItsIndexFiles();
  auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
  package->prepareWithMode(PreparationMode::kMendWord);
  EXPECT_EQ(package->packageStore()->content()->eof(), before);
  EXPECT_TRUE(package->packageIndex()->open());
  ASSERT_TRUE(package->fillMap()->open());
  EXPECT_NE(package->fillMap()->rangeTree(), nullptr);
  EXPECT_TRUE(package->packageStore()->writable());
  package->close();
  expectMendedAndIntact(false);
}

// The header records the new end before the data file is cut: a kill right after the
// cut leaves a file its header describes.
TEST_F(SelfMendingTest, MendKilledRightAfterItsCutLeavesAnArchiveThatOpens) {
  const auto before = commitDataFileAheadOfItsIndexFiles();
  const int status = testing::runInChild([&] {
    FaultyFileCalls calls;
    ScopedFileCalls scoped(calls);
    calls.stopAt("selfmend.cut", FaultyFileCalls::StopAction::Kill);
    openForCapture();
    return 0;
  });
  ASSERT_EQ(status, kKilled);
  EXPECT_EQ(std::filesystem::file_size(pathOf("repository.data")), before);
  auto reader = RepositoryPackage::makeWithRepositoryPath(archivePath());
  reader->prepareWithMode(PreparationMode::kRestore);
  for (const auto& [number, block] : committed_) EXPECT_EQ(readBlock(*reader, number), block);
  reader->close();
  expectMendedAndIntact(false);
}

// Records first, then the header that covers them, at a self-mending point as at finish.
TEST_F(SelfMendingTest, HeaderIsWrittenOnlyOnceItsRecordsAreSynced) {
  HeaderOrderCalls calls;
  {
    ScopedFileCalls scoped(calls);
    auto package = openForCapture();
    ASSERT_TRUE(package->selfMending());
    for (uint32_t i = 0; i < 6; ++i) {
      auto block = randomBlock(5000 + 700 * i, 900 + i);
      committed_[package->writeData(block.data(), block.size())] = block;
      if (i % 2 == 1) package->newSelfMendingPointWithState(4);
    }
    package->finish();
    package->close();
  }
  EXPECT_EQ(calls.headersAheadOfRecords(), 0);
  expectMendedAndIntact(false);
}

// A writer that changes the data file in place without self-mending (repair in place,
// the recovery target, a revert): the records reach the disk before the index files
// that name them are promoted.
TEST_F(SelfMendingTest, PowerCutDuringThePromotionOfAnInPlaceCommitKeepsTheRecords) {
  const int status = testing::runInChild([&] {
    PowerCutAt calls("promotion.journal.written");
    ScopedFileCalls scoped(calls);
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package->prepareWithMode(PreparationMode::kCompact);
    if (package->selfMending()) return 5;
    newBlocks(*package, 3);
    package->finish();
    package->close();
    return 0;
  });
  ASSERT_EQ(status, PowerCutAt::kPowerCut);
  auto reader = RepositoryPackage::makeWithRepositoryPath(archivePath());
  reader->prepareWithMode(PreparationMode::kRestore);
  for (const auto& [number, block] : committed_) EXPECT_EQ(readBlock(*reader, number), block);
  reader->close();
  expectMendedAndIntact(false, knownNewBlocks(3));
}

// Killed at each write of finish and close of such a writer: every reader opens the
// archive, and the next writer keeps or drops the tail as the index files say.
TEST_F(SelfMendingTest, InPlaceCommitKilledAtEachWriteLeavesAnArchiveEveryReaderOpens) {
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    const int status = testing::runInChild([&] {
      auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
      package->prepareWithMode(PreparationMode::kCompact);
      newBlocks(*package, 3);
      FaultyFileCalls calls;
      ScopedFileCalls scoped(calls);
      calls.killAtWrite(nth);
      package->finish();
      package->close();
      return 0;
    });
    auto reader = RepositoryPackage::makeWithRepositoryPath(archivePath());
    try {
      reader->prepareWithMode(PreparationMode::kRestore);
      for (const auto& [number, block] : committed_) EXPECT_EQ(readBlock(*reader, number), block);
      reader->close();
    } catch (const KLException& e) {
      ADD_FAILURE() << "reading open refused: " << e.what();
    }
    expectMendedAndIntact(false, knownNewBlocks(3));
    if (status != kKilled) break;
    ASSERT_LT(nth, 400u);
  }
}

TEST_F(SelfMendingTest, SelfMendingPointCommitsTheWorkSoFar) {
  int status = runKilledAction([&](RepositoryPackage& package) {
    if (!package.selfMending()) ::_exit(5);
    newBlocks(package, 3);
    package.newSelfMendingPointWithState(0);
    if (!package.mendable()) ::_exit(6);
    newBlocks(package, 3);
    ::kill(::getpid(), SIGKILL);
  });
  ASSERT_EQ(status, kKilled);
  // The blocks before the point survive the kill; they are committed now.
  auto package = openForCapture();
  for (int i = 0; i < 3; ++i) {
    auto block = randomBlock(6000 + 3000 * i, 500 + i);
    uint64_t written = 1;
    uint32_t number = package->writeData(block.data(), block.size(), &written);
    EXPECT_EQ(written, 0u) << "block " << i << " lost at the self-mending point";
    committed_[number] = block;
  }
  package->close();
  expectMendedAndIntact(false);
}

TEST_F(SelfMendingTest, KilledWhileClosingWithAPackageIndexAdjunct) {
  // Enough records that a small commit keeps the package index's changes in its adjunct
  // file instead of rewriting the index.
  {
    auto package = openForCapture();
    for (uint32_t i = 0; i < 5200; ++i) {
      auto block = randomBlock(64, 10000 + i);
      committed_[package->writeData(block.data(), block.size())] = block;
    }
    package->finish();
    package->close();
  }
  expectMendedAndIntact(false);
  ASSERT_TRUE(exists("package_adjunct.index"));
  // The named points of the promotion, then each write of close in turn until close
  // runs to its end.
  std::vector<std::function<void(FaultyFileCalls&)>> kills;
  const char* const points[] = {"promotion.journal.written", "scribble.promote.file"};
  for (const char* point : points) kills.push_back([point](FaultyFileCalls& calls) { calls.stopAt(point, FaultyFileCalls::StopAction::Kill); });
  for (uint64_t nth = 1; nth <= 20; ++nth) kills.push_back([nth](FaultyFileCalls& calls) { calls.killAtWrite(nth); });
  for (size_t k = 0; k < kills.size(); ++k) {
    SCOPED_TRACE(k);
    // Records erased on pages far apart make this commit rewrite the package index.
    std::vector<std::vector<uint8_t>> maybeKept = knownNewBlocks(2);
    std::vector<uint32_t> erased;
    for (auto it = committed_.begin(); it != committed_.end() && erased.size() < 4; ++it) {
      if (!erased.empty() && it->first < erased.back() + 1200) continue;
      if (std::find(maybeKept.begin(), maybeKept.end(), it->second) != maybeKept.end()) continue;
      erased.push_back(it->first);
      maybeKept.push_back(it->second);
    }
    int status = runKilledAction([&](RepositoryPackage& package) {
      for (uint32_t number : erased)
        package.packageStore()->packageSink()->erasePackage(number, *package.packageStore()->packageSource());
      newBlocks(package, 2);
      package.finish();
      kills[k](*calls_);
      package.close();
    });
    ASSERT_TRUE(status == kKilled || (status == 0 && k >= std::size(points))) << status;
    // The erasures took effect or not, whole.
    for (uint32_t number : erased) committed_.erase(number);
    // Opening for capture and for reading keeps working across further commits, each of
    // which adds a record (so the package index's changes go to its adjunct again).
    for (uint32_t round = 0; round < 2; ++round) {
      {
        auto package = openForCapture();
        auto block = randomBlock(3000, 70000 + 10 * uint32_t(k) + round);
        committed_[package->writeData(block.data(), block.size())] = block;
        package->finish();
        package->close();
      }
      if (round == 0) expectMendedAndIntact(false, maybeKept);
      auto reader = RepositoryPackage::makeWithRepositoryPath(archivePath());
      reader->prepareWithMode(PreparationMode::kRestore);
      for (const auto& [number, block] : committed_) ASSERT_EQ(readBlock(*reader, number), block) << number;
      reader->close();
    }
    if (status == 0) break;
  }
  EXPECT_FALSE(exists("package_scribble.index"));
}

}  // namespace
}  // namespace kavrell
