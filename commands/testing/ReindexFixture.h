// The fixture of the reindex tests: archives captured by the capture command (whose
// layers hold the whole path from the volume's root, as the folder records name it), a
// reindex and a verify run to their end, index files lost, copies of the archive to start
// the cases of a table from, and recalls of every layer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/CaptureCommand.h"
#include "commands/ReindexCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/MaintenanceFixture.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell::testing {

class ReindexTest : public MaintenanceTest {
 protected:
  static void SetUpTestSuite() {
    MaintenanceTest::SetUpTestSuite();
    CaptureCommand::registerInCommandTable();
    // The captures keep away from the user's library, and /tmp, where the test folders
    // live, is captured only below a stand-in root.
    static TemporaryFolder home("kavrell-reindex-home");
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
        auto delegate = std::make_shared<CountingDelegate>();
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

}  // namespace kavrell::testing
