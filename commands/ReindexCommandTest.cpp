// Reindex over real archives: whatever index file is lost, the rebuilt ones give back the
// same records, layers, references and recalls, the data file is not touched, and the
// archive then verifies. Records freed into holes are not brought back, two copies of a
// record keep the one the old index names, and input that is not a usable archive fails
// without anything being written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/ReindexCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/MaintenanceFixture.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageStore.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {
namespace {

using testing::MaintenanceTest;
using testing::readFile;

class ReindexCommandTest : public MaintenanceTest {
 protected:
  static void SetUpTestSuite() {
    MaintenanceTest::SetUpTestSuite();
    CaptureCommand::registerInCommandTable();
    // The captures keep away from the user's library, and /tmp, where the test folders
    // live, is captured only below a stand-in root.
    static testing::TemporaryFolder home("kavrell-reindex-home");
    ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 0);
    ::setenv("KAVRELL_LOCAL_ROOT", (home.path() + "/local").c_str(), 0);
  }

  // A capture by the capture command: its layers hold the whole path from the volume's
  // root, as the folder records name it.
  void captureSource() {
    auto command = CaptureCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    command->addTargetPath(WBPath::pathWithPath(source()));
    command->setDisableSnapshots(true);
    auto failure = runToEnd(command, std::chrono::seconds(120));
    ASSERT_FALSE(failure) << failure->description();
  }

  std::optional<KLException> reindex(const std::string& archive) {
    auto command = ReindexCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
    return runToEnd(command, std::chrono::seconds(120));
  }
  std::optional<KLException> reindex() { return reindex(archive_); }
  std::optional<KLException> verify() {
    auto command = VerifyCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    return runToEnd(command, std::chrono::seconds(120));
  }

  std::string dataFile() const { return archive_ + "/" + PackageStore::kFileName; }

  // The file positions of the assigned data records, by record number.
  std::map<uint32_t, uint64_t> dataPositions() const {
    std::map<uint32_t, uint64_t> positions;
    inspect([&](const RepositoryPackage::Ref& package) {
      PackageIndexEnumerator enumerator(package->packageIndex());
      while (enumerator.next()) {
        if (enumerator.isAssigned() && enumerator.packageClass() == kPackageClassData)
          positions[enumerator.number()] = enumerator.position();
      }
    });
    return positions;
  }

  // Removes the index file of that base name with its adjunct and companion files.
  void deleteIndexFiles(const std::string& base) const {
    for (const auto& entry : std::filesystem::directory_iterator(archive_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(base, 0) == 0 && name.find(".index") != std::string::npos) std::filesystem::remove(entry.path());
    }
  }

  // The files of each layer on its own and of all layers together, as recalled.
  std::vector<std::map<std::string, std::string>> recallEveryLayer() {
    std::vector<std::map<std::string, std::string>> recalled;
    size_t count = 0;
    inspect([&](const RepositoryPackage::Ref& package) { count = package->layerSet()->count(); });
    for (size_t layer = 0; layer < count; ++layer) {
      const std::string destination = folder_.at("recall-" + std::to_string(recalled.size()) + "-" + std::to_string(++recalls_));
      std::filesystem::create_directories(destination);
      inspect([&](const RepositoryPackage::Ref& package) {
        auto root = package->layerSet()->compositeLayersFrom(int64_t(layer), int64_t(layer), false);
        auto volumes = root ? root->volumeNodes() : LayerNodeArray{};
        ASSERT_EQ(volumes.size(), 1u);
        auto volume = std::dynamic_pointer_cast<LayerContainerNode>(volumes.front());
        auto delegate = std::make_shared<testing::CountingDelegate>();
        auto context = std::make_shared<RestoreContext>(delegate, package);
        context->startStats();
        context->createStatusReporters();
        auto processor =
            CatalogProcessor::make<RestoreProcessor>(WBDirectory::directoryWithPath(destination), volume, context);
        processor->setDelegate(delegate);
        processor->process();
      });
      recalled.push_back(filesBelow(destination));
    }
    recalled.push_back(filesBelow(restoreAll("recall-all-" + std::to_string(++recalls_))));
    return recalled;
  }

  // Writes a data record and erases it again: its bytes stay in their hole.
  uint32_t leaveErasedRecordInItsHole(uint64_t* where = nullptr) {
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
          package->packageStore()->erasePackage(freed);
          PackageNumberSet erased;
          erased.addPackage(freed);
          package->dataHash()->removePackagesUpdatingSet(erased, nullptr);
          package->finish();
        },
        PreparationMode::captureWithDataHash());
    const auto bytes = readFile(dataFile());
    EXPECT_NE(bytes.substr(position + 100, 64), std::string(64, '\0')) << "the freed record was overwritten";
    if (where) *where = position;
    return freed;
  }

  // A copy of the archive to start each case of a table from.
  void snapshotArchive() {
    std::filesystem::copy(archive_, folder_.at("snapshot"), std::filesystem::copy_options::recursive);
  }
  void restoreSnapshot(const std::vector<std::string>& lost) {
    std::filesystem::remove_all(archive_);
    std::filesystem::copy(folder_.at("snapshot"), archive_, std::filesystem::copy_options::recursive);
    for (const auto& base : lost) {
      if (!base.empty()) deleteIndexFiles(base);
    }
  }

  // Two layers: the second changes one file, adds one and drops one.
  void captureTwoLayers() {
    writeFile("a", noise(300000, 1));
    writeFile("folder/b", noise(200000, 2));
    writeFile("folder/c", noise(5000, 3));
    writeFile("folder/deeper/d", noise(70000, 4));
    captureSource();
    writeFile("a", noise(100000, 5));
    writeFile("folder/e", noise(40000, 6));
    std::filesystem::remove(at("folder/c"));
    captureSource();
  }

  int recalls_ = 0;
};

// Each index file lost on its own, then all of them: the reindex rebuilds what the
// archive held, reads the data file only, and the archive verifies afterwards.
TEST_F(ReindexCommandTest, EveryLostIndexFileIsRebuiltFromTheDataFile) {
  captureTwoLayers();
  const auto records = assigned();
  const auto references = layerReferences();
  const auto hashed = hashedNumbers(hashView());
  const auto recalled = recallEveryLayer();
  ASSERT_EQ(recalled.size(), 3u);
  const std::string data = readFile(dataFile());
  const std::string pristine = folder_.at("pristine");
  std::filesystem::copy(archive_, pristine, std::filesystem::copy_options::recursive);

  const std::vector<std::vector<std::string>> cases = {
      {"package"}, {"fill"}, {"hash"}, {"filename"}, {"displayname"}, {"layer"},
      {"package", "fill", "hash", "filename", "displayname", "layer", "sequence"}};
  for (const auto& lost : cases) {
    std::string label;
    for (const auto& base : lost) label += base + " ";
    SCOPED_TRACE("lost: " + label);
    std::filesystem::remove_all(archive_);
    std::filesystem::copy(pristine, archive_, std::filesystem::copy_options::recursive);
    for (const auto& base : lost) deleteIndexFiles(base);

    auto failure = reindex();
    ASSERT_FALSE(failure) << failure->description();
    EXPECT_TRUE(readFile(dataFile()) == data) << "the data file changed";
    EXPECT_EQ(assigned(), records);
    EXPECT_EQ(layerReferences(), references);
    EXPECT_EQ(hashedNumbers(hashView()), hashed);
    EXPECT_EQ(recallEveryLayer(), recalled);
    failure = verify();
    EXPECT_FALSE(failure) << failure->description();
  }
}

// A sound archive reindexed is the same archive: it verifies, and its status records the
// run without a need of repair.
TEST_F(ReindexCommandTest, SoundArchiveReindexedStillVerifies) {
  captureTwoLayers();
  const auto records = assigned();
  auto failure = reindex();
  ASSERT_FALSE(failure) << failure->description();
  EXPECT_EQ(assigned(), records);
  failure = verify();
  EXPECT_FALSE(failure) << failure->description();
  inspect([](const RepositoryPackage::Ref& package) {
    EXPECT_FALSE(RepositoryStatus::statusForRepository(*package)->needsRepair());
  });
}

// Records freed by the last writer stay in their holes until a later one fills them. The
// old free-space map keeps them out of the rebuilt index; without it they come back.
TEST_F(ReindexCommandTest, RecordsLeftInHolesStayFreed) {
  captureTwoLayers();
  const uint32_t freed = leaveErasedRecordInItsHole();
  const auto records = assigned();
  ASSERT_FALSE(records.count(freed));
  snapshotArchive();
  for (const std::string lost : {"", "fill"}) {
    SCOPED_TRACE("lost: " + lost);
    restoreSnapshot({lost});
    auto failure = reindex();
    ASSERT_FALSE(failure) << failure->description();
    EXPECT_EQ(assigned().count(freed), lost.empty() ? 0u : 1u);
  }
}

// A record number handed out again while its freed record still sits in its hole: the
// map keeps the old copy out; without the map the old package index names the current
// copy; with neither file the two copies stop the reindex.
TEST_F(ReindexCommandTest, TwoCopiesOfARecordKeepTheOneTheOldIndexNames) {
  captureTwoLayers();
  uint64_t position = 0;
  const uint32_t freed = leaveErasedRecordInItsHole(&position);
  const std::string stale = readFile(dataFile());
  uint64_t length = 0;
  inspect(
      [&](const RepositoryPackage::Ref& package) {
        package->fillMap()->forEachHole([&](const EmptyRangeRecord& hole) {
          if (uint64_t(hole.position) == position) length = uint64_t(hole.length());
        });
      },
      ReindexCommand::kOldFillMapMode);
  ASSERT_GT(length, 50000u);
  uint32_t reused = 0;
  inspect(
      [&](const RepositoryPackage::Ref& package) {
        reused = writeBlock(*package, noise(90000, 10));
        package->finish();
      },
      PreparationMode::captureWithDataHash());
  ASSERT_EQ(reused, freed) << "the freed number was not handed out again";
  {
    // The writer filled the hole; the old copy is put back as a hole not yet filled holds it.
    std::fstream file(dataFile(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(position));
    file.write(stale.data() + position, std::streamsize(length));
  }
  const auto positions = dataPositions();
  const auto recalled = recallEveryLayer();
  snapshotArchive();

  struct Case {
    std::vector<std::string> lost;
    bool stops;
  };
  for (const Case& c : {Case{{}, false}, Case{{"fill"}, false}, Case{{"fill", "package"}, true}}) {
    SCOPED_TRACE(c.lost.empty() ? "nothing lost" : c.lost.back());
    restoreSnapshot(c.lost);
    auto failure = reindex();
    if (c.stops) {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->reason(), "duplicate package number");
      continue;
    }
    ASSERT_FALSE(failure) << failure->description();
    EXPECT_EQ(dataPositions(), positions);
    EXPECT_EQ(recallEveryLayer(), recalled);
  }
  EXPECT_TRUE(logged("Skipped record"));
}

// Input that is no usable archive: a clear failure, and the folder as it was.
TEST_F(ReindexCommandTest, BadInputFailsWithoutWritingAnything) {
  captureTwoLayers();
  const std::string plain = folder_.at("plain");
  std::filesystem::create_directories(plain);
  writeFile("../plain/notes.txt", {'h', 'i'});
  const std::string damaged = folder_.at("damaged");
  std::filesystem::copy(archive_, damaged, std::filesystem::copy_options::recursive);
  {
    std::fstream file(damaged + "/" + PackageStore::kFileName, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4);
    file.write("\xFF\xFF\xFF\xFF", 4);
  }
  for (const std::string& path : {folder_.at("missing"), plain, damaged}) {
    SCOPED_TRACE(path);
    const auto before = std::filesystem::exists(path) ? filesBelow(path) : std::map<std::string, std::string>{};
    auto failure = reindex(path);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->name(), KLException::Bug) << failure->description();
    const auto after = std::filesystem::exists(path) ? filesBelow(path) : std::map<std::string, std::string>{};
    EXPECT_EQ(after, before);
  }
}

// A second repair or reindex while one holds the archive ends as a cancel that says so.
TEST_F(ReindexCommandTest, SecondRepairMeanwhileIsRefused) {
  captureTwoLayers();
  auto holder = RepositoryPackage::makeWithRepositoryPath(archive_);
  holder->prepareWithMode(ReindexCommand::kPreparationMode);
  auto failure = reindex();
  holder->close();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Cancel);
  EXPECT_EQ(failure->reason(), "repair already in progress");
  failure = reindex();
  EXPECT_FALSE(failure) << failure->description();
}

}  // namespace
}  // namespace kavrell
