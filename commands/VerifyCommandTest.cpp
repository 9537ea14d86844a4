// Verify over real archives: sound archives pass after every kind of writer, damage in
// the data file (a flipped byte, a range that cannot be read) is found with its position
// and record, the scan goes on past it to list every damaged place, and input that is
// not an archive fails clearly without anything being written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "commands/CaptureCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/MaintenanceFixture.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewFilePackage.h"
#include "catalog/metadata/NewForkDataList.h"
#include "catalog/metadata/Metadata.h"
#include "foundation/WBPath.h"
#include "platform/FileCalls.h"
#include "repository/package/DataHash.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageNames.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/RecordFormat.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {
namespace {

using testing::MaintenanceTest;
using testing::readFile;

class VerifyCommandTest : public MaintenanceTest {
 protected:
  // Erases a data record as an action does: from the store and from the data hash.
  static void eraseDataRecord(RepositoryPackage& package, uint32_t number) {
    package.packageStore()->erasePackage(number);
    PackageNumberSet erased;
    erased.addPackage(number);
    package.dataHash()->removePackagesUpdatingSet(erased, nullptr);
  }
  struct Run {
    std::optional<KLException> failure;
    std::vector<DiagnosticCommand::Problem> problems;
  };
  Run verify(const std::string& archive) {
    auto command = VerifyCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
    Run run;
    run.failure = runToEnd(command, std::chrono::seconds(120));
    run.problems = command->problems();
    return run;
  }
  Run verify() { return verify(archive_); }

  std::string dataFile() const { return archive_ + "/" + PackageStore::kFileName; }

  // The file positions of the assigned data records, by record number.
  std::map<uint32_t, uint64_t> dataPositions() const {
    std::map<uint32_t, uint64_t> positions;
    inspect([&](const RepositoryPackage::Ref& package) {
      for (const auto& [number, packageClass] : assigned()) {
        if (packageClass == kPackageClassData) positions[number] = package->packageIndex()->positionOfPackage(number);
      }
    });
    return positions;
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

  // Every file below a folder with its bytes.
  static std::map<std::string, std::string> snapshot(const std::string& folder) { return filesBelow(folder); }

  void captureThreeFiles() {
    writeFile("a", noise(300000, 1));
    writeFile("folder/b", noise(200000, 2));
    writeFile("folder/c", noise(5000, 3));
    captureSource();
  }
};

TEST_F(VerifyCommandTest, SoundArchivePassesAndTheStatusRecordsIt) {
  captureThreeFiles();
  const Run run = verify();
  EXPECT_FALSE(run.failure) << run.failure->reason();
  EXPECT_TRUE(run.problems.empty());
  inspect([](const RepositoryPackage::Ref& package) {
    auto status = RepositoryStatus::statusForRepository(*package);
    EXPECT_TRUE(status->lastVerifyDate());
    EXPECT_FALSE(status->needsRepair());
    EXPECT_FALSE(status->verifyWarning());
  });
}

// What every writer leaves behind passes: a deferred de-duplication with its pending
// list, the pass that works it off, and garbage collection, whose freed records stay in
// their holes until a later writer fills them.
TEST_F(VerifyCommandTest, ArchivesAfterEachMaintenancePassPass) {
  const auto same = noise(1 << 20, 7);
  writeFile("one", same);
  writeFile("two", same);
  captureSource(true);
  ASSERT_FALSE(hashView().unhashed.empty());
  {
    const Run run = verify();
    EXPECT_FALSE(run.failure) << "pending de-duplication: " << run.failure->reason();
  }
  EXPECT_FALSE(collectGarbage());
  {
    const Run run = verify();
    EXPECT_FALSE(run.failure) << "after de-duplication: " << run.failure->reason();
  }
  writeFile("one", noise(400000, 8));
  captureSource();
  // The newest layer dropped, as the garbage collection tests do: older layers never
  // refer to a newer one's records.
  keepLayers({0});
  addDataFlags(PackageStore::kDataFlagGarbageCollectionDue);
  EXPECT_FALSE(collectGarbage());
  {
    const Run run = verify();
    EXPECT_FALSE(run.failure) << "after garbage collection: " << run.failure->reason() << " " << (run.problems.empty() ? std::string() : run.problems[0].exception.description());
  }
  // The next writer covers the collected space with fill envelopes.
  writeFile("three", noise(30000, 11));
  captureSource();
  {
    const Run run = verify();
    EXPECT_FALSE(run.failure) << "after the space was filled: " << run.failure->reason();
  }
}

// The upgrade of an older archive rewrites its records in place and elsewhere: every
// index still agrees with them afterwards.
TEST_F(VerifyCommandTest, ArchiveUpgradedFromAnOlderFormatPasses) {
  captureThreeFiles();
  writeFile("folder/b", noise(60000, 5));
  captureSource();
  EXPECT_FALSE(runPass(PreparationMode::captureWithDataHash(), [](testing::ProbeCommand& command) {
    command.repository()->layerSet()->setFormatVersion(2);
    command.pre30Upgrade();
  }));
  const Run run = verify();
  EXPECT_FALSE(run.failure) << run.failure->reason();
}

// Two data records damaged far apart: both are listed, each with its position and
// record number, and the first ends the command as damaged data; the archive's status
// then asks for a repair.
TEST_F(VerifyCommandTest, FlippedBytesAreAllListedWithPositionAndRecord) {
  captureThreeFiles();
  const auto positions = dataPositions();
  ASSERT_GE(positions.size(), 4u);
  const auto first = positions.begin();
  const auto last = std::prev(positions.end());
  flipByteAt(first->second + 100);
  flipByteAt(last->second + 100);

  const Run run = verify();
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->name(), KLException::Data);
  EXPECT_TRUE(run.failure->hasFlag(".DataBad")) << run.failure->reason();
  ASSERT_EQ(run.problems.size(), 2u);
  EXPECT_EQ(run.problems[0].position, first->second);
  EXPECT_EQ(run.problems[0].number, first->first);
  EXPECT_GT(run.problems[0].length, 0u);
  EXPECT_EQ(run.problems[1].position, last->second);
  EXPECT_EQ(run.problems[1].number, last->first);
  EXPECT_EQ(run.failure->details().at("Position").unsignedValue(), first->second);
  inspect([](const RepositoryPackage::Ref& package) {
    EXPECT_TRUE(RepositoryStatus::statusForRepository(*package)->needsRepair());
  });
}

// Hundreds of small records, handed to the decoding workers many to a job: damage in
// the first, middle and last of them is listed once each, in file order, at its record.
TEST_F(VerifyCommandTest, DamageAmongManySmallRecordsIsListedInFileOrder) {
  for (int i = 0; i < 300; ++i) writeFile("many/f" + std::to_string(i), noise(1500 + size_t(i), uint32_t(100 + i)));
  captureSource();
  std::vector<std::pair<uint64_t, uint32_t>> byPosition;
  for (const auto& [number, position] : dataPositions()) byPosition.emplace_back(position, number);
  std::sort(byPosition.begin(), byPosition.end());
  ASSERT_GE(byPosition.size(), 300u);
  const std::vector<size_t> damaged = {0, 62, 65, 150, byPosition.size() - 1};
  for (size_t index : damaged) flipByteAt(byPosition[index].first + 100);

  const Run run = verify();
  ASSERT_TRUE(run.failure);
  EXPECT_TRUE(run.failure->hasFlag(".DataBad")) << run.failure->reason();
  ASSERT_EQ(run.problems.size(), damaged.size());
  for (size_t i = 0; i < damaged.size(); ++i) {
    EXPECT_EQ(run.problems[i].position, byPosition[damaged[i]].first) << i;
    EXPECT_EQ(run.problems[i].number, byPosition[damaged[i]].second) << i;
  }
}

// A range the disk cannot read: verify lists it and fails; the data file is not touched.
TEST_F(VerifyCommandTest, UnreadableRangeIsListedAndNothingIsWritten) {
  captureThreeFiles();
  const auto positions = dataPositions();
  ASSERT_GE(positions.size(), 3u);
  const auto damaged = std::next(positions.begin());
  const auto before = readFile(dataFile());

  FaultyFileCalls calls;
  calls.failReads(dataFile(), damaged->second + 16, 64, EIO);
  Run run;
  {
    ScopedFileCalls installed(calls);
    run = verify();
  }
  ASSERT_TRUE(run.failure);
  ASSERT_FALSE(run.problems.empty());
  EXPECT_LE(run.problems[0].position, damaged->second);
  EXPECT_GT(run.problems[0].position + run.problems[0].length, damaged->second + 16);
  EXPECT_EQ(run.problems[0].number, damaged->first);
  EXPECT_TRUE(readFile(dataFile()) == before);
}

// Not an archive, a missing one, one whose data file header is damaged: a clear
// failure, and nothing is made or changed.
TEST_F(VerifyCommandTest, BadInputFailsClearlyAndWritesNothing) {
  captureThreeFiles();
  const std::string plain = folder_.at("plain");
  std::filesystem::create_directories(plain);
  std::ofstream(plain + "/note.txt") << "not an archive";
  const std::string missing = folder_.at("missing.varnia");

  {
    const Run run = verify(missing);
    ASSERT_TRUE(run.failure);
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  {
    const auto before = snapshot(plain);
    const Run run = verify(plain);
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(snapshot(plain), before);
  }
  {
    flipByteAt(12);
    const auto before = readFile(dataFile());
    const Run run = verify();
    ASSERT_TRUE(run.failure);
    EXPECT_FALSE(run.failure->reason().empty());
    EXPECT_TRUE(readFile(dataFile()) == before);
  }
}


// A record freed by the last action stays in its hole until a later writer fills it; it
// is no longer part of the archive, and verify passes over it.
TEST_F(VerifyCommandTest, RecordsLeftInHolesOfTheFreeSpaceMapAreNotScanned) {
  captureThreeFiles();
  uint32_t freed = 0;
  uint64_t position = 0;
  inspect(
      [&](const RepositoryPackage::Ref& package) {
        freed = writeBlock(*package, noise(50000, 9));
        package->finish();
      },
      PreparationMode::captureWithDataHash());
  inspect(
      [&](const RepositoryPackage::Ref& package) {
        position = package->packageIndex()->positionOfPackage(freed);
        eraseDataRecord(*package, freed);
        package->finish();
      },
      PreparationMode::captureWithDataHash());
  const auto bytes = readFile(dataFile());
  ASSERT_GT(bytes.size(), position + 200);
  ASSERT_NE(bytes.substr(position + 100, 64), std::string(64, '\0')) << "the freed record was overwritten";

  const Run run = verify();
  EXPECT_FALSE(run.failure) << run.failure->reason();
}


// The holes of the free-space map against their fill envelopes. A record is written,
// erased by the next action and its space filled by the one after; then, each from the
// same copy, the fill or the map is damaged. (Space freed at the end of the data file is
// cut off rather than kept as a hole, so another record follows the freed one.)
TEST_F(VerifyCommandTest, HolesAndTheirFillEnvelopesAreChecked) {
  captureThreeFiles();
  uint32_t freed = 0;
  const uint64_t mode = PreparationMode::captureWithDataHash();
  inspect([&](const RepositoryPackage::Ref& package) {
    freed = writeBlock(*package, noise(50000, 9));
    writeBlock(*package, noise(20000, 10));  // keeps the freed space off the end of the file
    package->finish();
  }, mode);
  uint64_t position = 0;
  inspect([&](const RepositoryPackage::Ref& package) {
    position = package->packageIndex()->positionOfPackage(freed);
    eraseDataRecord(*package, freed);
    package->finish();
  }, mode);
  inspect([&](const RepositoryPackage::Ref& package) {
    package->fillMap()->setDirty(true);
    package->finish();
  }, mode);
  uint64_t length = 0, body = 0;
  inspect([&](const RepositoryPackage::Ref& package) {
    package->fillMap()->forEachHole([&](const EmptyRangeRecord& hole) {
      if (uint64_t(hole.position) == position && hole.flags() == kHoleClean) length = uint64_t(hole.length());
    });
    auto fill = std::dynamic_pointer_cast<FillEnvelope>(
        package->packageStore()->packageSource()->envelopeSource()->envelopeAt(position));
    if (fill) body = position + fill->headerLength();
  }, VerifyCommand::kPreparationMode);
  ASSERT_GT(length, 1000u) << "the freed record's space holds no clean fill";
  ASSERT_GT(body, position);
  {
    const Run run = verify();
    ASSERT_FALSE(run.failure) << run.failure->reason();
  }
  const std::string pristine = folder_.at("pristine");
  std::filesystem::copy(archive_, pristine, std::filesystem::copy_options::recursive);

  auto writeAt = [&](uint64_t at, const std::string& bytes) {
    std::fstream file(dataFile(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(at));
    file.write(bytes.data(), std::streamsize(bytes.size()));
  };
  auto quickChecksum = [&] {
    const uint32_t sum = FillEnvelope::checksumForPosition(position, length);
    return std::string{char(sum >> 24), char(sum >> 16), char(sum >> 8), char(sum)};
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> reasons;  // empty: verify passes
    const char* flag;
  };
  const std::vector<Case> cases = {
      {"a byte of a fill's body", [&] { flipByteAt(body + 100); }, {"non-zero byte in fill"}, ".DataBad"},
      {"an unerased body under the quick-fill checksum",
       [&] {
         writeAt(body + 10, "old bytes left in place");
         writeAt(position + length - kEnvelopeTrailerLength, quickChecksum());
       },
       {},
       nullptr},
      {"a fill's header overwritten", [&] { writeAt(position, std::string(8, '\0')); }, {"*"}, nullptr},
      {"the map has lost the hole",
       [&] {
         inspect([&](const RepositoryPackage::Ref& package) {
           package->fillMap()->allocateAt(int64_t(position), int64_t(length));
           package->finish();
         }, mode);
       },
       {"unexpected hole in data", "data holes overrun map"},
       ".IndexBad"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    std::filesystem::remove_all(archive_);
    std::filesystem::copy(pristine, archive_, std::filesystem::copy_options::recursive);
    item.damage();
    const Run run = verify();
    if (item.reasons.empty()) {
      EXPECT_FALSE(run.failure) << run.failure->reason();
      continue;
    }
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(run.failure->name(), KLException::Data);
    ASSERT_EQ(run.problems.size(), 1u);
    EXPECT_EQ(run.problems[0].position, position);
    const std::string reason = run.problems[0].exception.reason();
    if (item.reasons[0] != "*") {
      EXPECT_NE(std::find(item.reasons.begin(), item.reasons.end(), reason), item.reasons.end()) << reason;
    }
    if (item.flag) {
      EXPECT_TRUE(run.failure->hasFlag(item.flag)) << reason;
    }
  }
}

// A folder that names a file record no longer in the archive: the folder record is
// listed as damaged, naming the missing reference.
TEST_F(VerifyCommandTest, FolderNamingAMissingFileIsAnInvalidReference) {
  captureThreeFiles();
  uint32_t file = 0;
  for (const auto& [number, packageClass] : assigned()) {
    if (packageClass == kPackageClassFile) file = number;
  }
  ASSERT_NE(file, 0u);
  inspect(
      [&](const RepositoryPackage::Ref& package) {
        package->packageStore()->erasePackage(file);
        package->finish();
      },
      PreparationMode::captureWithDataHash());

  const Run run = verify();
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->reason(), "invalid record reference(s)");
  EXPECT_TRUE(run.failure->hasFlag(".DataBad"));
  ASSERT_EQ(run.problems.size(), 1u);
  EXPECT_EQ(run.problems[0].exception.details().at("Reference").unsignedValue(), uint64_t(file));
}


// A verify that cancels itself after a few data records: the scan stops, the pump thread
// ends, and the command ends with a null cancel that leaves the archive's status alone.
class SelfCancellingVerify : public VerifyCommand {
 public:
  SelfCancellingVerify() : VerifyCommand(Private{}) {}
  uint64_t seen = 0;

 protected:
  void scanEncounteredDataPackage(DataPackage& record) override {
    VerifyCommand::scanEncounteredDataPackage(record);
    if (++seen == 3) cancelFrom(1);
  }
};

TEST_F(VerifyCommandTest, CancelDuringTheScanEndsAsANullCancel) {
  captureThreeFiles();
  std::optional<PlistDate> verifiedBefore;
  inspect([&](const RepositoryPackage::Ref& package) {
    verifiedBefore = RepositoryStatus::statusForRepository(*package)->lastVerifyDate();
  });
  auto command = std::make_shared<SelfCancellingVerify>();
  command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
  const auto failure = runToEnd(command, std::chrono::seconds(60));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Cancel);
  EXPECT_TRUE(failure->hasFlag(".Null"));
  EXPECT_TRUE(command->problems().empty());
  EXPECT_LT(command->packageCount(), assigned().size());
  inspect([&](const RepositoryPackage::Ref& package) {
    auto status = RepositoryStatus::statusForRepository(*package);
    EXPECT_FALSE(status->needsRepair());
    EXPECT_TRUE(status->lastVerifyDate() == verifiedBefore);
  });
}


// A data file large enough to be read through the read-ahead ring: a sound archive
// passes, and a byte flipped deep inside it is found at its record.
TEST_F(VerifyCommandTest, LargeDataFileIsScannedThroughTheReadAheadRing) {
  writeFile("big", noise(14u << 20, 21));
  writeFile("small", noise(3000, 22));
  captureSource();
  ASSERT_GE(std::filesystem::file_size(dataFile()), 12u << 20);
  {
    const Run run = verify();
    EXPECT_FALSE(run.failure) << run.failure->reason();
  }
  const auto positions = dataPositions();
  auto deep = positions.begin();
  for (auto it = positions.begin(); it != positions.end(); ++it) {
    if (it->second > (9u << 20) && it->second < (10u << 20)) deep = it;
  }
  ASSERT_GT(deep->second, 9u << 20);
  flipByteAt(deep->second + 1000);
  const Run run = verify();
  ASSERT_TRUE(run.failure);
  ASSERT_EQ(run.problems.size(), 1u);
  EXPECT_EQ(run.problems[0].position, deep->second);
  EXPECT_EQ(run.problems[0].number, deep->first);
}

// At 1:8 correction codes, a flipped byte is rebuilt from its stripe as it is read, and
// a damaged code block is found by its checksum: the run reads everything, but ends
// with "problems encountered" (a complete run) and the archive marked for repair,
// without writing the mended bytes back. A sound archive at that level passes clean.
TEST_F(VerifyCommandTest, WhatTheCorrectionCodesMendedIsReported) {
  std::filesystem::remove_all(archive_);
  PlistDictionary settings;
  settings[RepositoryPackage::kCorrectionCodeSchemeKey] = PlistValue(int64_t(0));
  settings[RepositoryPackage::kCorrectionCodeLevelKey] = PlistValue(int64_t(4));  // m / k = 4 / 32
  auto package = CreateRepositoryCommand::createPackageAtPath(archive_, settings);
  package->finish();
  package->close();
  captureThreeFiles();
  std::vector<std::string> codeFiles;
  for (const auto& entry : std::filesystem::directory_iterator(archive_)) {
    const std::string name = entry.path().filename().string();
    if (name.find("_p") != std::string::npos && name.find("sol") != std::string::npos) codeFiles.push_back(entry.path());
  }
  ASSERT_EQ(codeFiles.size(), 2u) << "the archive was made without 1:8 correction codes";
  auto needsRepair = [&] {
    bool needs = false;
    inspect([&](const RepositoryPackage::Ref& opened) { needs = RepositoryStatus::statusForRepository(*opened)->needsRepair(); });
    return needs;
  };
  {
    const Run run = verify();
    EXPECT_FALSE(run.failure) << run.failure->reason();
    EXPECT_FALSE(needsRepair());
  }
  auto expectMended = [&](const char* what, int64_t rebuilt, int64_t badCodes) {
    SCOPED_TRACE(what);
    const std::string before = readFile(dataFile());
    const Run run = verify();
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(run.failure->reason(), "problems encountered");
    EXPECT_TRUE(run.failure->hasFlag(".Complete"));
    EXPECT_TRUE(run.failure->isSoft());
    EXPECT_EQ(run.failure->details().at("Rebuilt pages").intValue(), rebuilt);
    EXPECT_EQ(run.failure->details().at("Bad code blocks").intValue(), badCodes);
    EXPECT_TRUE(run.problems.empty());
    EXPECT_TRUE(needsRepair());
    EXPECT_EQ(readFile(dataFile()), before) << "verify wrote the mended bytes back";
  };
  const auto positions = dataPositions();
  flipByteAt(std::next(positions.begin())->second + 500);
  expectMended("a byte flipped in a data record", 1, 0);

  std::fstream code(codeFiles[1], std::ios::in | std::ios::out | std::ios::binary);
  code.seekp(10);
  code.put('\x7f');
  code.close();
  expectMended("and a code block damaged", 1, 1);
}

// Stepping over the holes of the free-space map hides nothing: a map that claims the
// space of a live record makes the counts disagree with the package index.
TEST_F(VerifyCommandTest, FreeSpaceMapOverALiveRecordIsFound) {
  captureThreeFiles();
  // The whole of one data record, up to the record that follows it in the file.
  std::set<uint64_t> starts;
  for (const auto& [number, position] : dataPositions()) starts.insert(position);
  ASSERT_GE(starts.size(), 3u);
  const uint64_t start = *std::next(starts.begin());
  const uint64_t length = *std::next(starts.begin(), 2) - start;
  inspect(
      [&](const RepositoryPackage::Ref& package) {
        package->fillMap()->makeHoleAt(int64_t(start), int64_t(length), 0);
        package->fillMap()->setDirty(true);
        package->finish();
      },
      PreparationMode::captureWithDataHash());
  const Run run = verify();
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->name(), KLException::Data);
  EXPECT_TRUE(run.failure->hasFlag(".IndexBad")) << run.failure->reason();
}


// Hard links captured as such: the link records agree with the records they name.
TEST_F(VerifyCommandTest, CapturedHardLinksPass) {
  writeFile("linked/first", noise(70000, 31));
  writeFile("plain", noise(2000, 32));
  std::filesystem::create_hard_link(at("linked/first"), at("linked/second"));
  std::filesystem::create_hard_link(at("linked/first"), at("third"));
  captureSource();
  uint64_t links = 0;
  inspect([&](const RepositoryPackage::Ref& package) {
    for (const auto& [number, packageClass] : assigned()) {
      if (packageClass != kPackageClassFile) continue;
      auto file = std::dynamic_pointer_cast<FilePackage>(package->packageStore()->packageSource()->package(number, kPackageTypeFile));
      if (file && file->metadata() && file->metadata()->isHardLink() && file->metadata()->hardLinkPackage() != 0) ++links;
    }
  });
  ASSERT_GE(links, 2u) << "the capture kept no hard links";
  const Run run = verify();
  EXPECT_FALSE(run.failure) << run.failure->reason();
}

// The file phase judges most file records from what the scan kept of them: a file whose
// fork length is not the sum of its data records, and a hard link whose target's fork
// differs, are still found and listed with the record's own details.
TEST_F(VerifyCommandTest, FileRecordsThatDoNotAddUpAreFound) {
  struct Case {
    const char* name;
    const char* reason;
    std::function<void(NewFilePackage&, const std::map<std::string, uint32_t>&)> change;
  };
  const std::vector<Case> cases = {
      {"fork longer than its data", "incorrect file length",
       [](NewFilePackage& copy, const auto&) {
         copy.forkWithIndex(0).setLength(copy.forkWithIndex(0).length() + 4096);
       }},
      {"hard link to a file of another length", "hard link mismatch",
       [](NewFilePackage& copy, const auto& files) {
         copy.metadata()->setHardLinked(true);
         copy.metadata()->setHardLinkPackage(files.at("plain"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    archive_ = createArchive(std::string(c.name) + ".varnia");
    writeFile("changed", noise(70000, 41));
    writeFile("plain", noise(2000, 42));
    for (int i = 0; i < 40; ++i) writeFile("many/f" + std::to_string(i), noise(100 + i, 43 + i));
    captureSource();
    const std::map<std::string, uint32_t> files = fileRecords();
    const uint32_t number = files.at("changed");
    ASSERT_FALSE(runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& command) {
      auto store = command.repository()->packageStore();
      auto file = std::dynamic_pointer_cast<FilePackage>(store->packageSource()->package(number, kPackageTypeFile));
      NewFilePackage copy(*file, 0x1FF, store->packageSink()->envelopeSink());
      c.change(copy, files);
      store->replacePackage(copy, true, false);
      command.repository()->finish();
    }));
    const Run run = verify();
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(run.failure->reason(), c.reason);
    ASSERT_EQ(run.problems.size(), 1u);
    EXPECT_EQ(run.problems[0].exception.reason(), c.reason);
    EXPECT_EQ(run.problems[0].number, number);
  }
}

// ---- Layers rebuilt from the records ----

// Three captures that change, add and remove files and folders: every layer's folder tree
// and record set, rebuilt from the data file alone, are the stored ones.
TEST_F(VerifyCommandTest, LayersRebuiltFromTheRecordsMatchTheStoredOnes) {
  captureThreeFiles();
  writeFile("folder/b", noise(120000, 9));
  writeFile("later/deeper/d", noise(70000, 10));
  captureSource();
  std::filesystem::remove(at("a"));
  std::filesystem::remove_all(at("later/deeper"));
  writeFile("folder/e", noise(3000, 11));
  captureSource();
  ASSERT_EQ(layerReferences().size(), 3u);
  const Run run = verify();
  EXPECT_FALSE(run.failure) << run.failure->reason() << " " << run.failure->description();
  // Every folder's recorded size is the sum of what it holds.
  EXPECT_EQ(log_.logger()->text().find("Incorrect browser sizes"), std::string::npos);
}

// Layers made by the program's own capture command, which places every folder at its
// path under a transparent volume: three captures that change, add and remove files
// and folders pass.
TEST_F(VerifyCommandTest, LayersOfTheCaptureCommandMatchTheirRecords) {
  captureThreeLayersWithTheCaptureCommand();
  if (HasFatalFailure()) return;
  ASSERT_EQ(layerReferences().size(), 3u);
  size_t files = 0;
  for (const auto& [number, packageClass] : assigned()) files += packageClass == kPackageClassFile;
  ASSERT_GE(files, 3u) << "the captures left the files out: " << files;
  const Run run = verify();
  EXPECT_FALSE(run.failure) << run.failure->reason();
  EXPECT_EQ(log_.logger()->text().find("Incorrect browser sizes"), std::string::npos);
}

// A layer index that disagrees with the records: a record taken out of a layer's record
// set, a folder taken out of a layer's tree, the layers' trees exchanged. Each case starts
// from the same sound archive.
TEST_F(VerifyCommandTest, LayerIndexThatDisagreesWithTheRecordsIsFound) {
  captureThreeFiles();
  writeFile("later/d", noise(70000, 10));
  captureSource();
  const std::string pristine = folder_.at("pristine");
  std::filesystem::copy(archive_, pristine, std::filesystem::copy_options::recursive);

  // The deepest folder of a tree (first child at each level).
  auto deepest = [](LayerContainerNodeRef node) {
    while (true) {
      auto subnodes = node->subnodes()->enumerationNodes();
      if (subnodes.empty()) return node;
      node = std::dynamic_pointer_cast<LayerContainerNode>(subnodes.front());
    }
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<LayerSessionRef>&)> tamper;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a data record dropped from the newest layer's set",
       [](std::vector<LayerSessionRef>& layers) {
         auto references = layers.back()->packageReferences()->copyBig();
         uint32_t dropped = 0;
         for (uint32_t number : references->allPackages()) dropped = std::max(dropped, number);
         references->removePackage(dropped);
         layers.back()->setPackageReferences(references);
       },
       "incorrect record set"},
      {"a folder taken out of the oldest layer's tree",
       [&](std::vector<LayerSessionRef>& layers) {
         auto leaf = deepest(layers.front()->layerRoot());
         ASSERT_TRUE(leaf->owner());
         leaf->owner()->removeNode(leaf);
       },
       "incorrect layer catalog tree"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    std::filesystem::remove_all(archive_);
    std::filesystem::copy(pristine, archive_, std::filesystem::copy_options::recursive);
    inspect(
        [&](const RepositoryPackage::Ref& package) {
          auto layers = package->layerSet()->layers();
          for (const auto& layer : layers) {
            layer->growStumps();
            layer->packageReferences();
          }
          item.tamper(layers);
          package->layerSet()->setLayers(layers);
          package->finish();
        },
        PreparationMode::captureWithDataHash());
    const Run run = verify();
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(run.failure->reason(), item.reason);
    EXPECT_TRUE(run.failure->hasFlag(".IndexBad"));
    inspect([](const RepositoryPackage::Ref& package) {
      EXPECT_TRUE(RepositoryStatus::statusForRepository(*package)->needsRepair());
    });
  }
}

// Folder records that contradict the layers before them, each added to a copy of the
// same sound two-layer archive: a file of the first layer listed as new in the second,
// a file "carried over" into the first layer, and a second record for a folder already
// in its layer.
TEST_F(VerifyCommandTest, FolderRecordsThatContradictEarlierLayersAreFound) {
  captureThreeFiles();
  writeFile("later/d", noise(70000, 10));
  captureSource();
  const std::string pristine = folder_.at("pristine");
  std::filesystem::copy(archive_, pristine, std::filesystem::copy_options::recursive);
  const auto classes = assigned();

  struct Case {
    const char* name;
    size_t layer;      // the layer whose folder record is copied
    bool samePath;     // the copy keeps the folder's path
    bool asNewFile;    // the first layer's file goes into the new files, else the carried-over ones
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a first-layer file listed as new in the second", 1, false, true, "cross-layer file reference"},
      {"a file carried over into the first layer", 0, false, false, "missing inherited file reference"},
      {"a second record for a folder of the layer", 1, true, true, "duplicate directory identifier"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    std::filesystem::remove_all(archive_);
    std::filesystem::copy(pristine, archive_, std::filesystem::copy_options::recursive);
    inspect(
        [&](const RepositoryPackage::Ref& package) {
          auto layers = package->layerSet()->layers();
          ASSERT_EQ(layers.size(), 2u);
          uint32_t firstLayerFile = 0;
          for (uint32_t number : layers[0]->packageReferences()->allPackages()) {
            auto found = classes.find(number);
            if (found != classes.end() && found->second == kPackageClassFile) firstLayerFile = number;
          }
          ASSERT_NE(firstLayerFile, 0u);
          const uint32_t session = layers[item.layer]->sessionNumber();
          std::shared_ptr<DirectoryPackage> source = folderRecordOfSession(*package, classes, session);
          ASSERT_TRUE(source);
          auto sink = package->packageStore()->packageSink()->envelopeSink();
          NewDirectoryPackage record(*source, 0x080 | 0x200, sink);
          if (!item.samePath) {
            std::vector<std::string> components;
            for (uint64_t i = 1; i < source->directory()->count(); ++i) {
              components.push_back(source->directory()->componentAtIndex(i));
            }
            components.push_back("added");
            record.setDirectory(std::make_shared<SimpleDirectoryIdentifier>(source->directory()->volumeID(), components));
          }
          auto files = BigPackageSet::make();
          files->addPackage(firstLayerFile);
          if (item.asNewFile) {
            record.setFileSet(files);
          } else {
            record.setInheritedFileSet(files);
          }
          package->packageStore()->writePackage(record);
          package->finish();
        },
        PreparationMode::captureWithDataHash());
    const Run run = verify();
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(run.failure->reason(), item.reason);
    EXPECT_TRUE(run.failure->hasFlag(".DataBad"));
  }
}

// A folder record zeroed in the data file: the scan lists it by its record number and
// the run ends as damaged data.
TEST_F(VerifyCommandTest, ZeroedFolderRecordIsFound) {
  captureThreeFiles();
  uint32_t folder = 0;
  for (const auto& [number, packageClass] : assigned()) {
    if (packageClass == kPackageClassDirectory) folder = number;
  }
  uint64_t position = 0;
  inspect([&](const RepositoryPackage::Ref& package) { position = package->packageIndex()->positionOfPackage(folder); });
  ASSERT_NE(folder, 0u);
  {
    std::fstream file(dataFile(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(position));
    const std::string zeros(64, '\0');
    file.write(zeros.data(), std::streamsize(zeros.size()));
  }
  const Run run = verify();
  ASSERT_TRUE(run.failure);
  EXPECT_TRUE(run.failure->hasFlag(".DataBad")) << run.failure->reason();
  ASSERT_FALSE(run.problems.empty());
  EXPECT_EQ(run.problems[0].number, folder);
  EXPECT_EQ(run.problems[0].position, position);
}


// ---- Name indexes ----

// A file whose name the index lost and a name left for a data record: both are logged
// (the first as missing, the second as extraneous) and the run still succeeds; a sound
// archive logs neither.
TEST_F(VerifyCommandTest, NameIndexesThatDisagreeAreLoggedAndTheRunSucceeds) {
  captureThreeFiles();
  {
    const Run run = verify();
    EXPECT_FALSE(run.failure) << run.failure->reason();
    const std::string text = log_.logger()->text();
    EXPECT_EQ(text.find("Missing names in index"), std::string::npos);
    EXPECT_EQ(text.find("Name index contains names for non-existent items"), std::string::npos);
  }
  uint32_t file = 0;
  uint32_t data = 0;
  for (const auto& [number, packageClass] : assigned()) {
    if (packageClass == kPackageClassFile) file = number;
    if (packageClass == kPackageClassData) data = number;
  }
  ASSERT_NE(file, 0u);
  ASSERT_NE(data, 0u);
  std::string name;
  inspect(
      [&](const RepositoryPackage::Ref& package) {
        auto names = package->packageNames();
        names->waitUntilNamesRead();
        name = names->nameOfPackage(file).value_or("");
        names->removePackage(file);
        names->addPackage(data, "stray-name");
        package->finish();
      },
      PreparationMode::captureWithDataHash());
  ASSERT_FALSE(name.empty());
  const Run run = verify();
  EXPECT_FALSE(run.failure) << run.failure->reason();
  const std::string text = log_.logger()->text();
  const size_t missing = text.find("Missing names in index");
  ASSERT_NE(missing, std::string::npos) << text;
  EXPECT_NE(text.find(name, missing), std::string::npos);
  EXPECT_NE(text.find("Name index contains names for non-existent items"), std::string::npos);
  EXPECT_NE(text.find("file name \"stray-name\", package " + std::to_string(data)), std::string::npos) << text;
}


}  // namespace
}  // namespace kavrell
