// The upgrade of archives of an older format: a current archive is left exactly as it
// is; an archive whose layer index says format 2 gets its records rewritten, its layers'
// references rebuilt to what the captures built, and the current format recorded.
#include <gtest/gtest.h>

#include "commands/EngineCommands.h"
#include "commands/ReindexAfterUpgrade.h"
#include "commands/testing/MaintenanceFixture.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {
namespace {

using testing::MaintenanceTest;

class UpgradeTest : public MaintenanceTest {
 protected:
  // The reindex an upgrade asks for comes from the command table.
  static void SetUpTestSuite() {
    MaintenanceTest::SetUpTestSuite();
    registerEngineCommands();
  }

  std::optional<KLException> upgrade() {
    return runPass(PreparationMode::captureWithDataHash(), [](testing::ProbeCommand& c) { c.pre30Upgrade(); });
  }
  // The component files of the archive (not the access files) with their bytes.
  std::map<std::string, std::string> componentFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(archive_)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name[0] != '.') files[name] = testing::readFile(entry.path().string());
    }
    return files;
  }
  void captureTwoLayers() {
    writeFile("a", noise(100000, 1));
    writeFile("folder/b", noise(60000, 2));
    captureSource();
    writeFile("folder/b", noise(60000, 3));
    writeFile("folder/sub/c", noise(5000, 4));
    captureSource();
  }
  uint16_t layerFormat() const {
    uint16_t format = 0;
    inspect([&](const RepositoryPackage::Ref& package) { format = package->layerSet()->formatVersion(); });
    return format;
  }
};

TEST_F(UpgradeTest, CurrentArchiveIsNeitherReadNorWritten) {
  captureTwoLayers();
  ASSERT_EQ(layerFormat(), 3);
  const auto before = componentFiles();
  std::string task;
  EXPECT_FALSE(runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& command) {
    command.pre30Upgrade();
    task = currentTask(command);
  }));
  EXPECT_NE(task, "Upgrading archive to 3.0.7");
  // Opening for writing touches the headers of some files; the records stay as they were.
  const auto after = componentFiles();
  for (const char* name : {"package.index", "layer.index", "filename.index", "displayname.index", "hash.index"})
    EXPECT_TRUE(after.at(name) == before.at(name)) << name << " changed";
  EXPECT_EQ(after.at("repository.data").size(), before.at("repository.data").size());
}

// An archive counts as older when its layer index says a format below 3, or its data file
// admits readers of a version up to 0x30000 (both lowered here after the open).
TEST_F(UpgradeTest, OlderArchiveIsRewrittenWithTheSameReferencesAndContent) {
  captureTwoLayers();
  const auto references = layerReferences();
  struct Case {
    const char* name;
    uint16_t layerFormat;
    uint32_t readVersion;
  };
  const Case cases[] = {{"layer format 2", 2, 0x30064}, {"read version 0x30000", 3, 0x30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool rewritten = false;
    EXPECT_FALSE(runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& command) {
      command.repository()->layerSet()->setFormatVersion(c.layerFormat);
      command.repository()->packageStore()->setEarliestCompatibleReadVersion(c.readVersion);
      command.pre30Upgrade();
      rewritten = command.repository()->layerSet()->formatVersion() == 3 &&
                  command.repository()->packageStore()->earliestCompatibleReadVersion() >= 0x30064;
    }));
    EXPECT_TRUE(rewritten);
    EXPECT_TRUE(logged("Archive format upgraded to 3.0"));
    EXPECT_EQ(layerFormat(), 3);
    EXPECT_EQ(layerReferences(), references);
    expectEqualTrees(source(), restoreAll(std::string("restored-") + std::to_string(c.layerFormat)));
  }
}

// An open that leaves the layer index closed, or opens it without reading its layers,
// must not take the unknown format for an old one: the upgrade would write no layers.
TEST_F(UpgradeTest, AnOpenWithoutItsLayersIsNotUpgraded) {
  captureTwoLayers();
  const auto references = layerReferences();
  const uint64_t capture = PreparationMode::captureWithDataHash();
  struct Case {
    const char* name;
    uint64_t layerSetField;
  };
  const Case cases[] = {{"layer index closed", 0}, {"layers not read", PreparationMode::kFieldUpdate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t word =
        (capture & ~PreparationMode::kLayerSetField.mask()) | PreparationMode::kLayerSetField.place(c.layerSetField);
    std::string task;
    EXPECT_FALSE(runPass(word, [&](testing::ProbeCommand& command) {
      if (command.repository()->layerSet()->open()) command.repository()->layerSet()->setFormatVersion(2);
      command.pre30Upgrade();
      task = currentTask(command);
    }));
    EXPECT_NE(task, "Upgrading archive to 3.0.7");
    EXPECT_EQ(layerFormat(), 3);
    EXPECT_EQ(layerReferences(), references);
  }
  expectEqualTrees(source(), restoreAll("restored"));
}

// Folder identifiers whose root component is doubled: one whose repaired form the layer
// holds is erased, the other is rewritten under its repaired form; then the command ends
// with a failure that says why, the archive committed as repaired and then reindexed.
TEST_F(UpgradeTest, DoubledRootsAreRepairedAndTheArchiveReindexed) {
  captureTwoLayers();
  uint32_t twin = 0, lone = 0;
  EXPECT_FALSE(runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& command) {
    auto package = command.repository();
    auto store = package->packageStore();
    auto layers = package->layerSet()->layers();
    std::shared_ptr<DirectoryPackage> folder;
    for (uint32_t number : layers.at(0)->packageReferences()->allPackages()) {
      if (package->packageIndex()->classOfPackage(number) != 3) continue;
      auto record = std::dynamic_pointer_cast<DirectoryPackage>(store->package(number, 0));
      if (record->directory()->leafComponent() == "folder") folder = record;
    }
    ASSERT_TRUE(folder);
    auto doubled = [&](std::vector<std::string> components) {
      components.insert(components.begin(), "/");
      NewDirectoryPackage record(*folder, 0x3FE, store->packageSink()->envelopeSink());
      record.setDirectory(std::make_shared<SimpleDirectoryIdentifier>(folder->directory()->volumeID(), components));
      store->packageSink()->setPackageReferences(layers.at(0)->packageReferences());
      store->writePackage(record);
      store->packageSink()->setPackageReferences(nullptr);
      return record.number();
    };
    std::vector<std::string> components;
    for (uint64_t i = 1; i < folder->directory()->count(); ++i) components.push_back(folder->directory()->componentAtIndex(i));
    twin = doubled(components);
    lone = doubled({"nowhere"});
    package->layerSet()->setLayers(layers);
  }));
  ASSERT_NE(twin, 0u);

  auto failure = runPass(PreparationMode::captureWithDataHash(), [](testing::ProbeCommand& command) {
    command.repository()->layerSet()->setFormatVersion(2);
    command.pre30Upgrade();
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Data);
  EXPECT_EQ(failure->reason(), "found malformed legacy path identifiers");
  EXPECT_TRUE(failure->hasFlag(".IndexBad"));
  // The reindex the upgrade asked for ran once the upgrading command had closed the archive.
  const auto reindexed = ReindexAfterUpgrade::waitForAll([] { drainMainQueue(); });
  ASSERT_EQ(reindexed.size(), 1u);
  EXPECT_FALSE(reindexed[0].failure) << reindexed[0].failure->description();

  const auto numbers = assigned();
  EXPECT_EQ(numbers.count(twin), 0u) << "the doubled twin of an existing folder stays";
  ASSERT_EQ(numbers.count(lone), 1u);
  EXPECT_EQ(layerFormat(), 3);
  inspect([&](const RepositoryPackage::Ref& package) {
    auto record = std::dynamic_pointer_cast<DirectoryPackage>(package->packageStore()->package(lone, 0));
    EXPECT_FALSE(record->directory()->doubleRoot());
    EXPECT_EQ(record->directory()->leafComponent(), "nowhere");
  });
  // The rebuilt layers hold each folder where its record's identifier places it: below
  // the volume, along the whole path to the captured folder.
  const std::string restored = restoreAll("restored");
  std::string captured;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(restored)) {
    if (entry.is_directory() && entry.path().filename() == "source") captured = entry.path().string();
  }
  ASSERT_FALSE(captured.empty());
  expectEqualTrees(source(), captured);
}

}  // namespace
}  // namespace kavrell
