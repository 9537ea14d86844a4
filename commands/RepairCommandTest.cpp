// Repair over real archives with real damage: a flipped byte, a tail cut mid-record, a
// long run of random bytes, a range the disk cannot read. After a repair the archive
// verifies, every file whose data survived comes back byte-exact, and a file that lost
// data is discarded or (on request) kept marked damaged. In place, nothing the last
// committed indexes point to changes before the new ones commit; a disk that cannot
// read leaves the archive as it was, and a recovery copies what can be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "catalog/layer/FilePackage.h"
#include "catalog/layer/NewFilePackage.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/NewForkDataList.h"
#include "repository/sets/PackageList.h"
#include "commands/CreateRepositoryCommand.h"
#include "commands/RepairCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/MaintenanceFixture.h"
#include "platform/FileCalls.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {
namespace {

using testing::MaintenanceTest;
using testing::readFile;

class RepairCommandTest : public MaintenanceTest {
 protected:
  struct Options {
    std::optional<std::string> recoverInto;
    bool recoverCorruptFiles = false;
    bool strip = false;
  };
  struct Run {
    std::optional<KLException> failure;
    std::shared_ptr<RepairCommand> command;
  };
  Run repair() { return repair(Options()); }
  Run repair(const Options& options) {
    auto command = RepairCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    command->setRecoveryRepositoryPath(options.recoverInto);
    command->setRecoverCorruptFiles(options.recoverCorruptFiles);
    command->setStripData(options.strip);
    Run run;
    run.command = command;
    run.failure = runToEnd(command, std::chrono::seconds(300));
    return run;
  }
  std::optional<KLException> verify(const std::string& archive) {
    auto command = VerifyCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
    return runToEnd(command, std::chrono::seconds(300));
  }
  std::optional<KLException> verify() { return verify(archive_); }

  std::string dataFile() const { return archive_ + "/" + PackageStore::kFileName; }

  std::map<uint32_t, uint64_t> dataPositions() const {
    std::map<uint32_t, uint64_t> positions;
    inspect([&](const RepositoryPackage::Ref& package) {
      for (const auto& [number, packageClass] : assigned()) {
        if (packageClass == kPackageClassData) positions[number] = package->packageIndex()->positionOfPackage(number);
      }
    });
    return positions;
  }
  // The file record numbers by name.
  std::map<std::string, uint32_t> fileRecords() const {
    std::map<std::string, uint32_t> files;
    inspect([&](const RepositoryPackage::Ref& package) {
      for (const auto& [number, packageClass] : assigned()) {
        if (packageClass != kPackageClassFile) continue;
        auto file = package->packageStore()->packageSource()->package(number, kPackageTypeFile);
        files[std::dynamic_pointer_cast<FilePackage>(file)->name()] = number;
      }
    });
    return files;
  }

  void flipByteAt(uint64_t position) const {
    std::fstream file(dataFile(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(std::streamoff(position));
    char byte = 0;
    file.read(&byte, 1);
    byte = char(byte ^ 0x5A);
    file.seekp(std::streamoff(position));
    file.write(&byte, 1);
  }

  // Every file of the archive package with its bytes (the status record left out).
  std::map<std::string, std::string> packageFiles(const std::string& archive) const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(archive)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.find("status") == std::string::npos && name[0] != '.')
        files[name] = readFile(entry.path().string());
    }
    return files;
  }

  // The committed files of the archive as they were: every index file, and every
  // record of the data file. Left aside: scribble copies (scratch files no open reads),
  // the data file's header (an open for modifying marks it until the commit; the next
  // open mends it) and the data hash's adjunct files, which the hash controller drops
  // when it starts from empty.
  void expectCommittedFilesUnchanged(const std::map<std::string, std::string>& before) const {
    const auto after = packageFiles(archive_);
    for (const auto& [name, bytes] : before) {
      if (name.find("_scribble") != std::string::npos || name.rfind("hash_", 0) == 0) continue;
      auto found = after.find(name);
      if (found == after.end()) {
        ADD_FAILURE() << name << " is gone";
      } else if (name == PackageStore::kFileName) {
        EXPECT_EQ(found->second.size(), bytes.size());
        const size_t header = 256;
        EXPECT_TRUE(found->second.substr(header) == bytes.substr(header)) << "records of the data file changed";
      } else {
        EXPECT_TRUE(found->second == bytes) << name << " changed";
      }
    }
  }

  std::string makeEmptyArchive(const std::string& name) {
    const std::string path = folder_.at(name);
    std::filesystem::remove_all(path);
    auto package = CreateRepositoryCommand::createPackageAtPath(path, PlistDictionary());
    package->finish();
    package->close();
    return path;
  }

  // The source folder's files whose bytes are expected back, all but the named ones.
  std::map<std::string, std::string> sourceFilesBut(const std::set<std::string>& left) const {
    auto files = filesBelow(source());
    for (const auto& name : left) files.erase(name);
    return files;
  }
  void expectRestored(const std::map<std::string, std::string>& expected, const std::string& into) {
    const auto restored = filesBelow(restoreAll(into));
    for (const auto& [name, bytes] : expected) {
      auto found = restored.find(name);
      if (found == restored.end()) {
        ADD_FAILURE() << name << " was not restored";
      } else {
        EXPECT_TRUE(found->second == bytes) << name << " came back with other bytes";
      }
    }
  }

  void captureFourFiles() {
    writeFile("a", noise(300000, 1));
    writeFile("folder/b", noise(200000, 2));
    writeFile("folder/c", noise(5000, 3));
    writeFile("d", noise(90000, 4));
    captureSource();
  }
};

TEST_F(RepairCommandTest, SoundArchiveIsRepairedWithoutLoss) {
  captureFourFiles();
  writeFile("folder/c", noise(7000, 5));
  captureSource();
  const auto before = assigned();
  const Run run = repair();
  ASSERT_FALSE(run.failure) << run.failure->description();
  EXPECT_TRUE(run.command->discardedFiles().empty());
  EXPECT_TRUE(run.command->badRegions().empty());
  EXPECT_EQ(assigned(), before);
  EXPECT_EQ(layerReferences().size(), 2u);
  const auto verified = verify();
  EXPECT_FALSE(verified) << verified->description();
  expectEqualTrees(source(), restoreAll("restored"));
}

// One byte flipped in a data record of "folder/b": the other files come back exact; the
// damaged file is discarded, or with incomplete files kept, marked damaged and shorter.
TEST_F(RepairCommandTest, FlippedByteInADataRecordCostsOnlyItsFile) {
  for (const bool keepIncomplete : {false, true}) {
    SCOPED_TRACE(keepIncomplete ? "incomplete files kept" : "incomplete files discarded");
    std::filesystem::remove_all(archive_);
    archive_ = createArchive();
    captureFourFiles();
    const uint32_t damagedFile = fileRecords().at("b");
    uint64_t damagedAt = 0;
    inspect([&](const RepositoryPackage::Ref& package) {
      auto file = std::dynamic_pointer_cast<FilePackage>(
          package->packageStore()->packageSource()->package(damagedFile, kPackageTypeFile));
      file->forkAtIndex(0)->packageList()->iterateNumbers([&](uint32_t number, bool isMeta, bool& stop) {
        if (isMeta) return;
        damagedAt = package->packageIndex()->positionOfPackage(number);
        stop = true;
      });
    });
    ASSERT_NE(damagedAt, 0u);
    flipByteAt(damagedAt + 100);
    ASSERT_TRUE(verify());

    Options options;
    options.recoverCorruptFiles = keepIncomplete;
    const Run run = repair(options);
    ASSERT_FALSE(run.failure) << run.failure->description();
    EXPECT_EQ(run.command->badRegions().size(), 1u);
    const auto verified = verify();
    EXPECT_FALSE(verified) << verified->description();

    const auto restoredFolder = "restored" + std::to_string(keepIncomplete);
    expectRestored(sourceFilesBut({"folder/b"}), restoredFolder);
    const auto restored = filesBelow(folder_.at(restoredFolder));
    if (keepIncomplete) {
      EXPECT_EQ(run.command->damagedFiles().count(damagedFile), 1u);
      ASSERT_EQ(restored.count("folder/b"), 1u);
      EXPECT_LT(restored.at("folder/b").size(), 200000u);
    } else {
      EXPECT_EQ(run.command->discardedFiles(), std::set<uint32_t>{damagedFile});
      EXPECT_EQ(restored.count("folder/b"), 0u);
      EXPECT_TRUE(logged("Discarded incomplete files"));  // a heading is written once per process
    }
  }
}

// The data file cut off in the middle of its last record, and a run of random bytes over
// the middle of a large data file: the repair ends and the archive verifies. The run is
// longer than the read-ahead ring (3 MiB), which once stalled both scans; with
// KAVRELL_LONG_TESTS set it is 64 MiB.
TEST_F(RepairCommandTest, CutTailAndRandomBytesMidFileAreRepaired) {
  captureFourFiles();
  std::filesystem::resize_file(dataFile(), std::filesystem::file_size(dataFile()) - 100);
  {
    const Run run = repair();
    ASSERT_FALSE(run.failure) << run.failure->description();
    EXPECT_FALSE(run.command->badRegions().empty());
    const auto verified = verify();
    EXPECT_FALSE(verified) << verified->description();
  }

  std::filesystem::remove_all(archive_);
  archive_ = createArchive();
  for (int i = 0; i < 9; ++i) writeFile("big/" + std::to_string(i), noise(8u << 20, 40 + uint32_t(i)));
  writeFile("small", noise(3000, 60));
  captureSource();
  const uint64_t size = std::filesystem::file_size(dataFile());
  ASSERT_GT(size, 70u << 20);
  {
    const auto junk = noise(std::getenv("KAVRELL_LONG_TESTS") ? 64u << 20 : 4u << 20, 61);
    std::fstream file(dataFile(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(4u << 20));
    file.write(reinterpret_cast<const char*>(junk.data()), std::streamsize(junk.size()));
  }
  const Run run = repair();
  ASSERT_FALSE(run.failure) << run.failure->description();
  EXPECT_FALSE(run.command->discardedFiles().empty());
  const auto verified = verify();
  EXPECT_FALSE(verified) << verified->description();
  expectRestored(sourceFilesBut({"big/0", "big/1", "big/2", "big/3", "big/4", "big/5", "big/6", "big/7", "big/8"}),
                 "restored");
}

// A range the disk cannot read even on a second try: in place the repair stops before
// changing anything and says what to do; a recovery into a new archive copies the rest.
TEST_F(RepairCommandTest, UnreadableRangeStopsInPlaceAndIsRecoveredAround) {
  captureFourFiles();
  const uint32_t damagedFile = fileRecords().at("b");
  uint64_t damagedAt = 0;
  inspect([&](const RepositoryPackage::Ref& package) {
    auto file = std::dynamic_pointer_cast<FilePackage>(
        package->packageStore()->packageSource()->package(damagedFile, kPackageTypeFile));
    file->forkAtIndex(0)->packageList()->iterateNumbers([&](uint32_t number, bool isMeta, bool& stop) {
      if (!isMeta) damagedAt = package->packageIndex()->positionOfPackage(number), stop = true;
    });
  });
  const auto before = packageFiles(archive_);

  FaultyFileCalls calls;
  calls.failReads(dataFile(), damagedAt + 16, 64, EIO);
  ScopedFileCalls installed(calls);
  {
    const Run run = repair();
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(run.failure->name(), KLException::IO);
    EXPECT_NE(run.failure->reason().find("--recover"), std::string::npos) << run.failure->reason();
    expectCommittedFilesUnchanged(before);
  }
  const std::string recovered = makeEmptyArchive("recovered.varnia");
  Options options;
  options.recoverInto = recovered;
  const Run run = repair(options);
  ASSERT_FALSE(run.failure) << run.failure->description();
  EXPECT_FALSE(logged("could not be read"));
  expectCommittedFilesUnchanged(before);
  EXPECT_EQ(run.command->discardedFiles(), std::set<uint32_t>{damagedFile});
  const auto verified = verify(recovered);
  EXPECT_FALSE(verified) << verified->description();
  const std::string damaged = archive_;
  archive_ = recovered;
  expectRestored(sourceFilesBut({"folder/b"}), "restored");
  archive_ = damaged;
}

// A stripped recovery keeps the structure: every file comes back with its length, its
// contents zeros, and the new archive verifies.
TEST_F(RepairCommandTest, StrippedRecoveryKeepsLengthsNotContents) {
  captureFourFiles();
  const std::string recovered = makeEmptyArchive("stripped.varnia");
  Options options;
  options.recoverInto = recovered;
  options.strip = true;
  const Run run = repair(options);
  ASSERT_FALSE(run.failure) << run.failure->description();
  EXPECT_EQ(run.command->humanReadableName(), "Strip");
  const auto verified = verify(recovered);
  EXPECT_FALSE(verified) << verified->description();
  archive_ = recovered;
  const auto restored = filesBelow(restoreAll("restored"));
  for (const auto& [name, bytes] : filesBelow(source())) {
    ASSERT_EQ(restored.count(name), 1u) << name;
    EXPECT_EQ(restored.at(name), std::string(bytes.size(), '\0')) << name;
  }
}

// A file record whose fork length is not the sum of its data records, all of which are
// there: the record is rewritten with the sum, and the file comes back whole.
TEST_F(RepairCommandTest, WrongForkLengthIsRewrittenNotErased) {
  captureFourFiles();
  const uint32_t number = fileRecords().at("d");
  EXPECT_FALSE(runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& command) {
    auto store = command.repository()->packageStore();
    auto file = std::dynamic_pointer_cast<FilePackage>(store->packageSource()->package(number, kPackageTypeFile));
    NewFilePackage copy(*file, 0x1FF, store->packageSink()->envelopeSink());
    copy.forkWithIndex(0).setLength(file->forkAtIndex(0)->length() + 4096);
    store->replacePackage(copy, true, false);
    command.repository()->finish();
  }));
  ASSERT_TRUE(verify());
  const Run run = repair();
  ASSERT_FALSE(run.failure) << run.failure->description();
  EXPECT_TRUE(run.command->discardedFiles().empty());
  EXPECT_EQ(run.command->repairedFiles().count(number), 1u);
  const auto verified = verify();
  EXPECT_FALSE(verified) << verified->description();
  expectEqualTrees(source(), restoreAll("restored"));
}

// A recovery onto the archive itself, or into a folder inside it, is refused before
// anything is written; so is a second repair while one holds the archive.
TEST_F(RepairCommandTest, RecoveryIntoItselfAndASecondRepairAreRefused) {
  captureFourFiles();
  const auto before = packageFiles(archive_);
  for (const std::string& target : {archive_, archive_ + "/inner.varnia", archive_ + "/."}) {
    SCOPED_TRACE(target);
    Options options;
    options.recoverInto = target;
    const Run run = repair(options);
    ASSERT_TRUE(run.failure);
    EXPECT_NE(run.failure->reason().find("itself"), std::string::npos) << run.failure->reason();
    EXPECT_FALSE(std::filesystem::exists(archive_ + "/inner.varnia"));
    EXPECT_TRUE(packageFiles(archive_) == before);
  }

  auto holder = RepositoryPackage::makeWithRepositoryPath(archive_);
  holder->prepareWithMode(RepairCommand::kInPlaceWord);
  const Run run = repair();
  holder->close();
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->name(), KLException::Cancel);
  EXPECT_EQ(run.failure->reason(), "repair already in progress");
}

}  // namespace
}  // namespace kavrell
