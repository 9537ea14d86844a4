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
#include <random>
#include <set>

#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewFilePackage.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/SessionStatistics.h"
#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/metadata/NewForkDataList.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageList.h"
#include "commands/CreateRepositoryCommand.h"
#include "commands/RepairCommand.h"
#include "processing/LeftOutItems.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/MaintenanceFixture.h"
#include "processing/RestoreContext.h"
#include "processing/RestoreProcessor.h"
#include "processing/testing/WalkRecorder.h"
#include "foundation/WBDirectory.h"
#include "platform/FileCalls.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageIndexEnumerator.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryStatus.h"
#include "repository/package/testing/StatusMirrorFolder.h"

namespace kavrell {
namespace {

using testing::MaintenanceTest;
using testing::readFile;

class RepairCommandTest : public MaintenanceTest {
 protected:
  struct Options {
    std::optional<std::string> recoverInto;
    bool recoverCorruptFiles = false;
    bool recoverLostFiles = false;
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
    command->setRecoverLostFiles(options.recoverLostFiles);
    command->setStripData(options.strip);
    Run run;
    run.command = command;
    run.failure = runToEnd(command, std::chrono::seconds(300));
    return run;
  }
  // The run ended sound but "repaired with losses", naming (among others) an item whose
  // path ends with each of `endings`.
  static void expectLosses(const Run& run, const std::vector<std::string>& endings) {
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(run.failure->reason(), "repaired with losses") << run.failure->description();
    EXPECT_TRUE(run.failure->isSoft());
    const auto named = LeftOutItems::named(*run.failure);
    for (const auto& ending : endings) {
      const bool found = std::any_of(named.begin(), named.end(), [&](const LeftOutItems::Item& item) {
        return item.path.size() >= ending.size() && item.path.compare(item.path.size() - ending.size(), ending.size(), ending) == 0;
      });
      std::string list;
      for (const auto& item : named) list += "\n  " + item.path + ": " + item.reason;
      EXPECT_TRUE(found) << ending << " not named in" << list;
    }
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

  // Overwrites a record's whole envelope with zeros.
  void zeroRecord(uint32_t number) const {
    uint64_t position = 0, length = 0;
    inspect([&](const RepositoryPackage::Ref& package) {
      position = package->packageIndex()->positionOfPackage(number);
      length = package->packageStore()->packageSource()->envelopeSource()->readEnvelopeLengthAt(position);
    });
    ASSERT_NE(position, 0u);
    ASSERT_NE(length, 0u);
    const std::string zeros(length, '\0');
    std::fstream file(dataFile(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(position));
    file.write(zeros.data(), std::streamsize(zeros.size()));
  }
  // Record numbers of the given type with what the callback answers for each.
  template <typename Record, typename Value>
  std::map<uint32_t, Value> recordsOfType(uint8_t type, uint32_t packageClass,
                                          const std::function<Value(const Record&)>& value) const {
    std::map<uint32_t, Value> found;
    inspect([&](const RepositoryPackage::Ref& package) {
      for (const auto& [number, assignedClass] : assigned()) {
        if (assignedClass != packageClass) continue;
        auto record = std::dynamic_pointer_cast<Record>(package->packageStore()->packageSource()->package(number, type));
        if (record) found[number] = value(*record);
      }
    });
    return found;
  }
  uint32_t folderRecordNamed(const std::string& name) const {
    for (const auto& [number, folderName] : recordsOfType<DirectoryPackage, std::string>(
             kPackageTypeDirectory, kPackageClassDirectory, [](const DirectoryPackage& d) { return d.name(); })) {
      if (folderName == name) return number;
    }
    ADD_FAILURE() << "no folder record named " << name;
    return 0;
  }

  // Every layer's volumes restored, each into a folder of the volume's name below
  // `into` ("root" for "/"); the files by "volume/path".
  std::map<std::string, std::string> restoreEachVolume(const std::string& into) {
    const std::string destination = folder_.at(into);
    inspect([&](const RepositoryPackage::Ref& package) {
      auto root = package->layerSet()->compositeAllLayers();
      for (const auto& node : root->volumeNodes()) {
        auto volume = std::dynamic_pointer_cast<LayerContainerNode>(node);
        // A restore clears what its folder holds beyond the volume: each volume gets its own.
        const std::string name = volume->name().value_or("");
        const std::string folder = destination + "/" + (name == "/" ? std::string("root") : name);
        std::filesystem::create_directories(folder);
        auto delegate = std::make_shared<testing::CountingDelegate>();
        auto context = std::make_shared<RestoreContext>(delegate, package);
        context->startStats();
        context->createStatusReporters();
        auto processor =
            CatalogProcessor::make<RestoreProcessor>(WBDirectory::directoryWithPath(folder), volume, context);
        processor->setDelegate(delegate);
        processor->process();
      }
    });
    return filesBelow(destination);
  }
  std::vector<std::string> layerVolumeNames() const {
    std::vector<std::string> names;
    inspect([&](const RepositoryPackage::Ref& package) {
      for (const auto& layer : package->layerSet()->layers()) {
        layer->growStumps();
        for (const auto& volume : layer->layerRoot()->volumeNodes()) names.push_back(volume->name().value_or(""));
      }
    });
    return names;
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
  EXPECT_TRUE(run.command->correctedFolderSizes().empty());
  EXPECT_EQ(assigned(), before);
  EXPECT_EQ(layerReferences().size(), 2u);
  const auto verified = verify();
  EXPECT_FALSE(verified) << verified->description();
  expectEqualTrees(source(), restoreAll("restored"));
}

// The disk fills up at some write of a repair and stays full: the repair fails, or, where
// it wrote nothing it needed after that point, finishes with an archive that verifies.
// Either way the archive is no worse than before: once space is back it recalls every
// file and a repair succeeds. Writes are picked across the whole run, not only the first.
TEST_F(RepairCommandTest, FullDiskAtAnyWriteFailsTheRepairAndLosesNothing) {
  // The archive's status is mirrored outside it; each round starts from a copy of both.
  testing::TemporaryFolder mirrors("mirrors");
  testing::StatusMirrorFolder mirrorFolder(mirrors.path());
  captureFourFiles();
  const std::string sound = archive_ + ".sound";
  const std::string soundMirrors = mirrors.path() + ".sound";
  std::filesystem::copy(archive_, sound, std::filesystem::copy_options::recursive);
  std::filesystem::copy(mirrors.path(), soundMirrors, std::filesystem::copy_options::recursive);
  uint64_t writes = 0;
  {
    FaultyFileCalls counting;
    ScopedFileCalls installed(counting);
    const Run run = repair();
    ASSERT_FALSE(run.failure) << run.failure->description();
    writes = counting.writeCount();
  }
  ASSERT_GT(writes, 0u);
  std::mt19937_64 random(writes);
  std::set<uint64_t> picked = {1, writes};
  while (picked.size() < std::min<uint64_t>(writes, 12)) picked.insert(1 + random() % writes);
  for (uint64_t nth : picked) {
    SCOPED_TRACE("disk full from write " + std::to_string(nth) + " of " + std::to_string(writes));
    std::filesystem::remove_all(archive_);
    std::filesystem::copy(sound, archive_, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(mirrors.path());
    std::filesystem::copy(soundMirrors, mirrors.path(), std::filesystem::copy_options::recursive);
    std::optional<KLException> failure;
    {
      FaultyFileCalls calls;
      calls.failWritesFrom(nth, ENOSPC);
      ScopedFileCalls installed(calls);
      failure = repair().failure;
    }
    if (!failure) {
      const auto verified = verify();
      EXPECT_FALSE(verified) << "a repair that reported success left " << verified->description();
    }
    expectRestored(sourceFilesBut({}), "restored-" + std::to_string(nth));
    const Run again = repair();
    EXPECT_FALSE(again.failure) << again.failure->description();
  }
  std::filesystem::remove_all(sound);
  std::filesystem::remove_all(soundMirrors);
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
    expectLosses(run, {"/folder/b"});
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
    if (run.failure) expectLosses(run, {});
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
  expectLosses(run, {});
  EXPECT_FALSE(run.command->discardedFiles().empty());
  EXPECT_EQ(LeftOutItems::countIn(*run.failure), run.command->discardedFiles().size());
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
  expectLosses(run, {"/folder/b"});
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

// A folder record zeroed: its files no longer belong to any layer. With lost files
// recovered they come back whole under "Recovered" in a new, newest layer owned by
// "Unknown"; without, no layer is added and the rest of the layer is kept. Either way
// the archive verifies and the other files come back exact.
TEST_F(RepairCommandTest, FilesOfALostFolderAreGatheredUnderRecovered) {
  struct Case {
    const char* what;
    bool recoverLost;
    bool intoNewArchive;
  };
  for (const Case& c : {Case{"lost files recovered", true, false}, Case{"lost files left", false, false},
                        Case{"lost files recovered into a new archive", true, true}}) {
    SCOPED_TRACE(c.what);
    const bool recoverLost = c.recoverLost;
    std::filesystem::remove_all(archive_);
    archive_ = createArchive();
    captureFourFiles();
    const auto files = fileRecords();
    zeroRecord(folderRecordNamed("folder"));

    Options options;
    options.recoverLostFiles = recoverLost;
    if (c.intoNewArchive) options.recoverInto = makeEmptyArchive("recovered.varnia");
    const Run run = repair(options);
    expectLosses(run, {"/folder (layer 1)"});
    // From here on the archive looked at is the one repaired.
    if (c.intoNewArchive) archive_ = *options.recoverInto;
    const auto verified = verify();
    EXPECT_FALSE(verified) << verified->description();
    const std::string into = std::string(recoverLost ? "with" : "without") + (c.intoNewArchive ? "-new" : "");
    const auto restored = restoreEachVolume(into);
    const std::string sourceVolume = layerVolumeNames().front() == "/" ? "root" : layerVolumeNames().front();
    for (const char* name : {"a", "d"}) {
      EXPECT_TRUE(restored.count(sourceVolume + "/" + name) && restored.at(sourceVolume + "/" + name) == readFile(at(name)))
          << name;
    }
    if (!recoverLost) {
      EXPECT_TRUE(run.command->recoveredLostFiles().empty());
      EXPECT_EQ(layerVolumeNames().size(), 1u);
      EXPECT_EQ(restored.size(), 2u);
      continue;
    }
    EXPECT_EQ(run.command->recoveredLostFiles(), (std::vector<uint32_t>{files.at("b"), files.at("c")}));
    EXPECT_EQ(layerVolumeNames().back(), "Recovered");
    for (const char* name : {"b", "c"}) {
      const std::string path = std::string("Recovered/") + name;
      EXPECT_TRUE(restored.count(path) && restored.at(path) == readFile(at(std::string("folder/") + name))) << path;
    }
    inspect([&](const RepositoryPackage::Ref& package) {
      auto newest = package->layerSet()->layers().back();
      auto owner = newest->sessionPackage()->clientForSerialNumber(0xFFFFFFFE);
      ASSERT_TRUE(owner);
      EXPECT_EQ(owner->name(), "Unknown");
      EXPECT_EQ(newest->statistics()->fileCount(), 2u);
    });
    // A second repair (in place) finds nothing lost.
    options.recoverInto.reset();
    const Run again = repair(options);
    ASSERT_FALSE(again.failure) << again.failure->description();
    EXPECT_TRUE(again.command->recoveredLostFiles().empty());
  }
}

// Damage to the records the layers are made of, as a table: after the repair the archive
// verifies, the files that kept their records come back exact, and each layer is
// rebuilt as the case expects.
TEST_F(RepairCommandTest, LayersAreRebuiltFromTheRecordsThatRemain) {
  struct Layers {
    size_t count = 0;
    std::vector<bool> incomplete;
    std::vector<bool> damaged;
    std::vector<uint32_t> sessionRecords;
    std::vector<std::string> owners;
    size_t iconCount = 0;
  };
  auto layersNow = [&] {
    Layers layers;
    inspect([&](const RepositoryPackage::Ref& package) {
      for (const auto& layer : package->layerSet()->layers()) {
        ++layers.count;
        layers.incomplete.push_back(layer->incomplete());
        layers.damaged.push_back(layer->damaged());
        layers.sessionRecords.push_back(layer->sessionPackageNumber());
        auto session = layer->sessionPackage();
        for (const auto& owner : session->clients().value_or(std::vector<ClientIdentifierRef>{})) {
          layers.owners.push_back(owner->name());
        }
        layers.iconCount += session->clientIcons() ? session->clientIcons()->size() : 0;
      }
    });
    return layers;
  };
  auto sessionRecordsIn = [&](const RepositoryPackage::Ref& package) {
    std::map<uint32_t, uint32_t> records;
    PackageIndexEnumerator enumerator(package->packageIndex());
    while (enumerator.next()) {
      if (!enumerator.isAssigned() || enumerator.packageClass() != kPackageClassOther) continue;
      auto record = package->packageStore()->package(enumerator.number());
      if (auto session = std::dynamic_pointer_cast<SessionPackage>(record)) {
        records[enumerator.number()] = session->sessionID().number();
      }
    }
    return records;
  };
  auto sessionRecords = [&] {
    return recordsOfType<SessionPackage, uint32_t>(kPackageTypeSession, kPackageClassOther,
                                                   [](const SessionPackage& s) { return s.sessionID().number(); });
  };
  // Writes a copy of a record under a new number (mask bit 1, the number, left out).
  auto writeCopy = [&](uint32_t number) {
    EXPECT_FALSE(runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& command) {
      auto store = command.repository()->packageStore();
      auto record = store->packageSource()->package(number);
      if (auto folder = std::dynamic_pointer_cast<DirectoryPackage>(record)) {
        NewDirectoryPackage copy(*folder, 0x3FE, store->packageSink()->envelopeSink());
        store->writePackage(copy);
      } else if (auto session = std::dynamic_pointer_cast<SessionPackage>(record)) {
        NewSessionPackage copy(*session, 0xFE, store->packageSink()->envelopeSink());
        store->writePackage(copy);
      }
      command.repository()->finish();
    }));
  };
  struct Case {
    const char* what;
    bool secondCapture;
    std::function<void()> damage;
    std::function<void(const Layers& before, const Layers& after, const Run& run)> expect;
    std::set<std::string> lostFiles;
    std::vector<std::string> named;  // endings of the items the repair names as lost
  };
  const std::vector<Case> cases = {
      {"session record zeroed: the layer is recreated, marked incomplete", false,
       [&] { zeroRecord(sessionRecords().begin()->first); },
       [&](const Layers& before, const Layers& after, const Run&) {
         ASSERT_EQ(after.count, 1u);
         EXPECT_TRUE(after.incomplete[0]);
         EXPECT_EQ(after.owners, before.owners);
         EXPECT_TRUE(logged("Recreate layer for session"));
       },
       {}},
      {"a folder's recorded size is wrong: it is rewritten with what the folder holds", false,
       [&] {
         const uint32_t number = folderRecordNamed("folder");
         EXPECT_FALSE(runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& command) {
           auto store = command.repository()->packageStore();
           auto folder = std::dynamic_pointer_cast<DirectoryPackage>(store->package(number, kPackageTypeDirectory));
           NewDirectoryPackage copy(*folder, 0x3FF, store->packageSink()->envelopeSink());
           copy.setAggregateSize(1);
           store->replacePackage(copy, true, false);
           command.repository()->finish();
         }));
       },
       [&](const Layers&, const Layers&, const Run& run) {
         const uint32_t number = folderRecordNamed("folder");
         EXPECT_EQ(run.command->correctedFolderSizes(), std::vector<uint32_t>{number});
         const auto sizes = recordsOfType<DirectoryPackage, int64_t>(
             kPackageTypeDirectory, kPackageClassDirectory, [](const DirectoryPackage& d) { return d.aggregateSize(); });
         EXPECT_EQ(sizes.at(number), 205000);
       },
       {}},
      {"the volume's own folder record zeroed: an empty one takes its place, the layer is marked damaged", false,
       [&] { zeroRecord(folderRecordNamed(std::filesystem::path(source()).filename().string())); },
       [&](const Layers&, const Layers& after, const Run&) {
         ASSERT_EQ(after.count, 1u);
         EXPECT_TRUE(after.damaged[0]);
         EXPECT_FALSE(after.incomplete[0]);
       },
       {"a", "d"},
       {"a", "d", " (layer 1)"}},
      {"an owner icon whose record is lost: the icon goes, the owner stays", false,
       [&] {
         EXPECT_FALSE(runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& command) {
           auto store = command.repository()->packageStore();
           const uint32_t number = sessionRecordsIn(command.repository()).begin()->first;
           auto session = std::dynamic_pointer_cast<SessionPackage>(store->package(number, kPackageTypeSession));
           NewSessionPackage copy(*session, 0xFF, store->packageSink()->envelopeSink());
           copy.setClientIcons({{copy.clients().front(), 900000}});
           store->replacePackage(copy, true, false);
           command.repository()->finish();
         }));
       },
       [&](const Layers& before, const Layers& after, const Run&) {
         EXPECT_EQ(after.owners, before.owners);
         EXPECT_EQ(after.iconCount, 0u);
       },
       {}},
      {"duplicate folder record: the later one is erased", false,
       [&] { writeCopy(folderRecordNamed("folder")); },
       [&](const Layers& before, const Layers& after, const Run&) {
         EXPECT_EQ(after.count, before.count);
         EXPECT_TRUE(logged("Duplicate folder records"));
       },
       {}},
      {"duplicate session record: the one the layer names stays", false,
       [&] { writeCopy(sessionRecords().begin()->first); },
       [&](const Layers& before, const Layers& after, const Run&) {
         EXPECT_EQ(after.sessionRecords, before.sessionRecords);
         EXPECT_EQ(sessionRecords().size(), 1u);
         EXPECT_TRUE(logged("duplicate session"));
       },
       {}},
      {"every folder record of the newer layer zeroed: that layer is deleted", true,
       [&] {
         const uint32_t newest = std::prev(sessionRecords().end())->second;
         for (const auto& [number, session] : recordsOfType<DirectoryPackage, uint32_t>(
                  kPackageTypeDirectory, kPackageClassDirectory, [](const DirectoryPackage& d) { return d.sessionNumber(); })) {
           if (session == newest) zeroRecord(number);
         }
       },
       [&](const Layers& before, const Layers& after, const Run& run) {
         EXPECT_EQ(after.count, before.count - 1);
         EXPECT_EQ(run.command->deletedLayers().size(), 1u);
         EXPECT_EQ(sessionRecords().size(), 1u);
         EXPECT_TRUE(logged("contains no content; layer deleted"));
       },
       {"folder/c"},
       {"/folder (layer 2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(archive_);
    archive_ = createArchive();
    captureFourFiles();
    if (c.secondCapture) {
      writeFile("folder/c", noise(7000, 5));
      captureSource();
    }
    const Layers before = layersNow();
    c.damage();
    const Run run = repair();
    if (c.named.empty()) {
      ASSERT_FALSE(run.failure) << run.failure->description();
    } else {
      expectLosses(run, c.named);
    }
    const auto verified = verify();
    EXPECT_FALSE(verified) << verified->description();
    c.expect(before, layersNow(), run);
    std::set<std::string> left = c.lostFiles;
    if (c.secondCapture) left.insert("folder/c");  // its first version comes back
    std::filesystem::remove_all(folder_.at("restored"));
    expectRestored(sourceFilesBut(left), "restored");
  }
}

// The statistics of each layer are counted again from what the layer holds, as the
// capture counts them (files carried over from an earlier layer count in the layer that
// captured them). A session record that states other figures, or that the repair has to
// rewrite anyway, gets the counted ones, dated as the old statistics were (a recreated
// record: by the latest capture among its folders); a sound archive's records stay as
// they are.
TEST_F(RepairCommandTest, SessionStatisticsAreCountedAgain) {
  struct Figures {
    int64_t size = 0;
    uint32_t items = 0;
    uint8_t type = 0;
    std::optional<PlistDate> date;
  };
  auto figuresNow = [&] {
    std::vector<Figures> figures;
    inspect([&](const RepositoryPackage::Ref& package) {
      for (const auto& layer : package->layerSet()->layers()) {
        auto statistics = layer->sessionPackage()->sessionStats();
        figures.push_back({statistics->size(), statistics->items(), statistics->type(), statistics->sessionDate()});
      }
    });
    return figures;
  };
  auto firstSessionRecord = [&] {
    uint32_t number = 0;
    inspect([&](const RepositoryPackage::Ref& package) {
      number = package->layerSet()->layers().front()->sessionPackageNumber();
    });
    return number;
  };
  auto misstateFirstLayer = [&] {
    const uint32_t number = firstSessionRecord();
    EXPECT_FALSE(runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& command) {
      auto store = command.repository()->packageStore();
      auto session = std::dynamic_pointer_cast<SessionPackage>(store->package(number, kPackageTypeSession));
      NewSessionPackage copy(*session, 0xFF, store->packageSink()->envelopeSink());
      auto statistics = session->sessionStats()->copy();
      statistics->setItemCount(statistics->itemCount() + 5);
      statistics->setLogicalData(statistics->logicalData() + 1000);
      copy.setSessionStats(statistics);
      store->replacePackage(copy, true, false);
      command.repository()->finish();
    }));
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
    bool rewritten;        // the first layer's record gets counted statistics
    bool datedByFolders;   // dated by its folders' latest capture, not by the old record
  };
  const std::vector<Case> cases = {
      {"sound archive: nothing rewritten", [] {}, false, false},
      {"wrong size and item count: rewritten with the counted ones", misstateFirstLayer, true, false},
      {"session record zeroed: the recreated one carries counted statistics", [&] { zeroRecord(firstSessionRecord()); },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(archive_);
    archive_ = createArchive();
    captureFourFiles();
    writeFile("folder/c", noise(7000, 5));
    writeFile("folder/e", noise(3000, 6));
    captureSource();
    const auto captured = figuresNow();
    ASSERT_EQ(captured.size(), 2u);
    uint32_t firstSession = 0;
    inspect([&](const RepositoryPackage::Ref& package) {
      firstSession = package->layerSet()->layers().front()->sessionNumber();
    });
    std::optional<PlistDate> latestFolderCapture;
    for (const auto& [number, date] : recordsOfType<DirectoryPackage, std::optional<PlistDate>>(
             kPackageTypeDirectory, kPackageClassDirectory, [&](const DirectoryPackage& d) {
               return d.sessionNumber() == firstSession ? d.captureDate() : std::nullopt;
             })) {
      if (date && (!latestFolderCapture || *latestFolderCapture < *date)) latestFolderCapture = date;
    }
    ASSERT_TRUE(latestFolderCapture);
    c.damage();
    const std::string dataBefore = readFile(dataFile());

    const Run run = repair();
    ASSERT_FALSE(run.failure) << run.failure->description();
    const auto verified = verify();
    EXPECT_FALSE(verified) << verified->description();
    const auto repaired = figuresNow();
    ASSERT_EQ(repaired.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE("layer " + std::to_string(i + 1));
      EXPECT_EQ(repaired[i].size, captured[i].size);
      EXPECT_EQ(repaired[i].items, captured[i].items);
    }
    // The second layer, sound in every case, keeps what its capture recorded.
    EXPECT_EQ(repaired[1].type, SessionStatistics::kTypeCapture);
    EXPECT_EQ(repaired[1].date, captured[1].date);
    if (c.rewritten) {
      EXPECT_EQ(repaired[0].type, SessionStatistics::kTypeRepaired);
      EXPECT_EQ(repaired[0].date, c.datedByFolders ? latestFolderCapture : captured[0].date);
    } else {
      EXPECT_EQ(repaired[0].type, SessionStatistics::kTypeCapture);
      EXPECT_EQ(repaired[0].date, captured[0].date);
    }
    if (!c.rewritten) {
      // The header aside (an open for modifying marks it until the commit).
      const std::string dataAfter = readFile(dataFile());
      EXPECT_EQ(dataAfter.size(), dataBefore.size());
      EXPECT_TRUE(dataAfter.substr(256) == dataBefore.substr(256)) << "records of the data file changed";
    }
  }
}

// A session record that lists other owners than its folders were captured for: verify
// mentions it, and the repair gives the record the owners of its folders, with their icons.
TEST_F(RepairCommandTest, SessionRecordListingOtherOwnersGetsTheOwnersOfItsFolders) {
  captureFourFiles();
  auto ownerSerials = [&] {
    std::set<uint32_t> serials;
    inspect([&](const RepositoryPackage::Ref& package) {
      const auto& clients = package->layerSet()->layers().front()->sessionPackage()->clients();
      if (clients) {
        for (const auto& client : *clients) serials.insert(client->serialNumber());
      }
    });
    return serials;
  };
  const std::set<uint32_t> captured = ownerSerials();
  ASSERT_FALSE(captured.empty());
  uint32_t number = 0;
  inspect([&](const RepositoryPackage::Ref& package) {
    number = package->layerSet()->layers().front()->sessionPackageNumber();
  });
  EXPECT_FALSE(runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& command) {
    auto store = command.repository()->packageStore();
    auto session = std::dynamic_pointer_cast<SessionPackage>(store->package(number, kPackageTypeSession));
    NewSessionPackage copy(*session, 0xFF, store->packageSink()->envelopeSink());
    copy.setClients({});
    copy.setClientIcons({});
    store->replacePackage(copy, true, false);
    command.repository()->finish();
  }));
  ASSERT_TRUE(ownerSerials().empty());
  // Verify only mentions it: the layer's contents are whole.
  const auto found = verify();
  EXPECT_FALSE(found) << found->description();
  EXPECT_TRUE(logged("Layer 1 missing owner identity record"));

  const Run run = repair();
  ASSERT_FALSE(run.failure) << run.failure->description();
  EXPECT_EQ(ownerSerials(), captured);
  const auto verified = verify();
  EXPECT_FALSE(verified) << verified->description();
}

// Layers made by the capture command (a record for the volume's root above the captured
// folder, files carried over, a deleted file and folder) keep the statistics their
// captures recorded: the repair of the sound archive leaves every record as it was.
TEST_F(RepairCommandTest, LayersOfTheCaptureCommandKeepTheirStatistics) {
  captureThreeLayersWithTheCaptureCommand();
  if (HasFatalFailure()) return;
  auto types = [&] {
    std::vector<uint8_t> kinds;
    inspect([&](const RepositoryPackage::Ref& package) {
      for (const auto& layer : package->layerSet()->layers()) kinds.push_back(layer->statistics()->type());
    });
    return kinds;
  };
  ASSERT_EQ(types(), std::vector<uint8_t>(3, SessionStatistics::kTypeCapture));
  const std::string before = readFile(dataFile());

  const Run run = repair();
  ASSERT_FALSE(run.failure) << run.failure->description();
  EXPECT_EQ(types(), std::vector<uint8_t>(3, SessionStatistics::kTypeCapture));
  const std::string after = readFile(dataFile());
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(after.substr(256) == before.substr(256)) << "records of the data file changed";
}

// A folder record added to a layer that contradicts the layers before it: a file of the
// first layer listed as new in the second is dropped from it; a file carried over that
// no earlier layer holds becomes the folder's own; a carried-over folder that no earlier
// layer holds is dropped. The archive verifies after the repair, and every file of the
// source comes back exact.
TEST_F(RepairCommandTest, FoldersThatContradictEarlierLayersAreMended) {
  struct Case {
    const char* what;
    size_t layer;  // the layer the new folder record joins
    enum { kNewFile, kInheritedFile, kInheritedFolder } listed;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"a first-layer file listed as new in the second", 1, Case::kNewFile, "lost file"},
      {"a file carried over into the first layer", 0, Case::kInheritedFile, "adopted inherited file"},
      {"a folder carried over into the first layer", 0, Case::kInheritedFolder, "cannot inherit folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(archive_);
    archive_ = createArchive();
    captureFourFiles();
    writeFile("later/e", noise(70000, 10));
    captureSource();
    const auto classes = assigned();
    uint32_t added = 0;
    inspect(
        [&](const RepositoryPackage::Ref& package) {
          auto layers = package->layerSet()->layers();
          ASSERT_EQ(layers.size(), 2u);
          uint32_t firstLayerFile = 0, firstLayerFolder = 0;
          for (uint32_t number : layers[0]->packageReferences()->allPackages()) {
            auto found = classes.find(number);
            if (found != classes.end() && found->second == kPackageClassFile) firstLayerFile = number;
            if (found != classes.end() && found->second == kPackageClassDirectory) firstLayerFolder = number;
          }
          const uint32_t session = layers[c.layer]->sessionNumber();
          std::shared_ptr<DirectoryPackage> source = folderRecordOfSession(*package, classes, session);
          ASSERT_TRUE(source);
          NewDirectoryPackage record(*source, 0x080 | 0x200, package->packageStore()->packageSink()->envelopeSink());
          std::vector<std::string> components;
          for (uint64_t i = 1; i < source->directory()->count(); ++i) {
            components.push_back(source->directory()->componentAtIndex(i));
          }
          components.push_back("added");
          record.setDirectory(std::make_shared<SimpleDirectoryIdentifier>(source->directory()->volumeID(), components));
          auto listed = BigPackageSet::make();
          listed->addPackage(c.listed == Case::kInheritedFolder ? firstLayerFolder : firstLayerFile);
          if (c.listed == Case::kNewFile) record.setFileSet(listed);
          if (c.listed == Case::kInheritedFile) record.setInheritedFileSet(listed);
          if (c.listed == Case::kInheritedFolder) record.setInheritedDirectorySet(listed);
          package->packageStore()->writePackage(record);
          added = record.number();
          package->finish();
        },
        PreparationMode::captureWithDataHash());
    ASSERT_TRUE(verify());

    const Run run = repair();
    ASSERT_FALSE(run.failure) << run.failure->description();
    const auto verified = verify();
    EXPECT_FALSE(verified) << verified->description();
    EXPECT_EQ(run.command->repairedDirectories().count(added), 1u);
    EXPECT_TRUE(logged(c.line));
    std::filesystem::remove_all(folder_.at("restored"));
    expectRestored(sourceFilesBut({}), "restored");
  }
}

// An extended attribute whose value lies in data records, one of which is lost: the
// attribute leaves the file's record, the file itself (its data whole) comes back exact.
TEST_F(RepairCommandTest, ExtendedAttributeThatLostItsDataIsDropped) {
  captureFourFiles();
  const uint32_t number = fileRecords().at("d");
  EXPECT_FALSE(runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& command) {
    auto store = command.repository()->packageStore();
    auto file = std::dynamic_pointer_cast<FilePackage>(store->packageSource()->package(number, kPackageTypeFile));
    NewFilePackage copy(*file, 0x1FF, store->packageSink()->envelopeSink());
    auto attribute = std::make_shared<ExtendedAttribute>("user.big", noise(200000, 70));
    attribute->storeForPackage(&copy, *command.repository());
    Metadata::AttributeArray attributes = copy.metadata()->extendedAttributes();
    attributes.push_back(attribute);
    copy.metadata()->setExtendedAttributes(attributes);
    store->replacePackage(copy, true, false);
    command.repository()->finish();
  }));
  uint32_t stored = 0;
  inspect([&](const RepositoryPackage::Ref& package) {
    auto file = std::dynamic_pointer_cast<FilePackage>(
        package->packageStore()->packageSource()->package(number, kPackageTypeFile));
    for (const auto& attribute : file->metadata()->extendedAttributes()) {
      if (attribute->name() != "user.big") continue;
      attribute->packageList()->iterateNumbers([&](uint32_t n, bool isMeta, bool& stop) {
        if (!isMeta) stored = n, stop = true;
      });
    }
  });
  ASSERT_NE(stored, 0u);
  zeroRecord(stored);

  const Run run = repair();
  ASSERT_FALSE(run.failure) << run.failure->description();
  EXPECT_TRUE(logged("lost extended attribute 'user.big'"));
  EXPECT_TRUE(run.command->discardedFiles().empty());
  inspect([&](const RepositoryPackage::Ref& package) {
    auto file = std::dynamic_pointer_cast<FilePackage>(
        package->packageStore()->packageSource()->package(number, kPackageTypeFile));
    for (const auto& attribute : file->metadata()->extendedAttributes()) EXPECT_NE(attribute->name(), "user.big");
  });
  const auto verified = verify();
  EXPECT_FALSE(verified) << verified->description();
  expectEqualTrees(source(), restoreAll("restored"));
}

}  // namespace
}  // namespace kavrell
