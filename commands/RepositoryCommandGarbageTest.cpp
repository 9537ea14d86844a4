// Garbage collection over real captures: a layer dropped from the set leaves exactly the
// records no other layer shares to erase, the data hash never keeps an erased record, a cancel keeps the
// flag that makes the next run start over; and the reference rebuild recomputes from the
// records the very sets the capture built as it wrote them.
#include <gtest/gtest.h>

#include "status/ItemCommandStatus.h"
#include "commands/testing/MaintenanceFixture.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "repository/package/PackageStore.h"

namespace kavrell {
namespace {

using testing::MaintenanceTest;

constexpr uint16_t kGarbageDue = PackageStore::kDataFlagGarbageCollectionDue;

class GarbageCollectionTest : public MaintenanceTest {
 protected:
  // Two layers that share a file; then the newer layer is dropped from the set (the
  // older one holds its whole tree) and the data file is told that garbage may exist.
  void twoLayersNewestDropped() {
    writeFile("kept", noise(200000, 1));
    writeFile("folder/first", noise(150000, 2));
    captureSource();
    std::filesystem::copy(source(), folder_.at("expected"), std::filesystem::copy_options::recursive);
    writeFile("folder/first", noise(90000, 3));
    writeFile("new", noise(120000, 4));
    captureSource();
    kept_ = layerReferences().at(0);
    keepLayers({0});
    addDataFlags(kGarbageDue);
  }

  // Every record the hash names is a data record still assigned.
  void expectHashConsistent() {
    const auto numbers = assigned();
    for (uint32_t number : hashedNumbers(hashView())) {
      auto found = numbers.find(number);
      EXPECT_TRUE(found != numbers.end() && found->second == 1) << "hash names erased record " << number;
    }
  }

  Numbers kept_;
};

TEST_F(GarbageCollectionTest, ErasesExactlyTheRecordsNoLayerRefersToAndClearsTheFlag) {
  twoLayersNewestDropped();
  const Numbers before = numbersOf(assigned());
  ASSERT_GT(before.size(), kept_.size());

  EXPECT_FALSE(collectGarbage());

  EXPECT_EQ(numbersOf(assigned()), kept_);
  EXPECT_EQ(dataFlags() & kGarbageDue, 0);
  expectHashConsistent();
  expectEqualTrees(folder_.at("expected"), restoreAll("restored"));
  // The line of the run tells how much was freed.
  EXPECT_TRUE(logged("freed"));
}

// What must leave every record where it is: an archive opened for reading only, and one
// whose data file does not say that garbage may exist.
TEST_F(GarbageCollectionTest, ReadOnlyArchiveOrNoFlagErasesNothing) {
  twoLayersNewestDropped();
  const Numbers before = numbersOf(assigned());

  EXPECT_FALSE(runPass(PreparationMode::kRestore, [](testing::ProbeCommand& c) { c.collectGarbage(); }));
  EXPECT_EQ(numbersOf(assigned()), before);
  EXPECT_NE(dataFlags() & kGarbageDue, 0);

  inspect(
      [](const RepositoryPackage::Ref& package) {
        package->packageStore()->removeFlags(kGarbageDue);
        package->packageStore()->setDirty(true);
        package->finish();
      },
      PreparationMode::captureWithDataHash());
  EXPECT_FALSE(collectGarbage());
  EXPECT_EQ(numbersOf(assigned()), before);
}

TEST_F(GarbageCollectionTest, CancelStopsAfterOneErasureKeepsTheFlagAndTheHashConsistent) {
  twoLayersNewestDropped();
  const Numbers before = numbersOf(assigned());

  auto failure = runPass(PreparationMode::captureWithDataHash(), [](testing::ProbeCommand& c) {
    c.cancelFrom(1);
    c.collectGarbage();
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Cancel);

  const Numbers after = numbersOf(assigned());
  EXPECT_EQ(after.size() + 1, before.size()) << "the erasing stops after the record being erased";
  EXPECT_NE(dataFlags() & kGarbageDue, 0);
  expectHashConsistent();

  // The next run finishes the work.
  EXPECT_FALSE(collectGarbage());
  EXPECT_EQ(numbersOf(assigned()), kept_);
  EXPECT_EQ(dataFlags() & kGarbageDue, 0);
  expectHashConsistent();
}

// A layer whose reference set is unknown (no position of it recorded, nothing loaded)
// refers to records all the same: the collection fails naming the layer, and erases
// nothing.
TEST_F(GarbageCollectionTest, LayerWithoutLoadedReferencesFailsTheCollection) {
  writeFile("kept", noise(200000, 1));
  captureSource();
  writeFile("new", noise(120000, 4));
  captureSource();
  addDataFlags(kGarbageDue);
  const Numbers before = numbersOf(assigned());

  uint32_t session = 0;
  auto failure = runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& c) {
    auto layer = c.repository()->layerSet()->layers().at(1);
    session = layer->sessionPackageNumber();
    layer->setPackageIndexOffset(0);
    layer->setPackageReferences(nullptr);
    c.collectGarbage();
  });
  EXPECT_EQ(numbersOf(assigned()), before);
  EXPECT_NE(dataFlags() & kGarbageDue, 0);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "layer references not loaded") << failure->description();
  EXPECT_EQ(failure->details().at("Layer").intValue(), 1);
  EXPECT_EQ(failure->details().at("PkgNumber").intValue(), int64_t(session));
}

class ReferenceRebuildTest : public MaintenanceTest {};

TEST_F(ReferenceRebuildTest, RecomputesTheReferencesTheCaptureBuilt) {
  writeFile("a", noise(100000, 1));
  writeFile("folder/b", noise(70000, 2));
  writeFile("folder/sub/c", noise(50000, 3));
  captureSource();
  writeFile("folder/b", noise(80000, 5));
  writeFile("d", noise(1000, 6));
  captureSource();
  const std::vector<Numbers> captured = layerReferences();
  ASSERT_EQ(captured.size(), 2u);

  struct Case {
    const char* name;
    std::vector<size_t> rebuilt;  // positions; empty with `all` unset: an empty set
    bool all;
  };
  const Case cases[] = {{"every layer", {}, true}, {"the newest layer", {1}, false}, {"no layer", {}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Numbers> rebuilt;
    EXPECT_FALSE(runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& command) {
      auto layers = command.repository()->layerSet()->layers();
      // What the rebuild must recompute: start every chosen layer from nothing.
      std::vector<std::shared_ptr<LayerSession>> chosen;
      for (size_t position : c.rebuilt) chosen.push_back(layers.at(position));
      for (const auto& layer : c.all ? layers : chosen) layer->setPackageReferences(BigPackageSet::make());
      command.rebuildPackageReferencesForLayers(c.all ? nullptr : &chosen, layers);
      for (const auto& layer : layers) rebuilt.push_back(numbersOf(*layer->packageReferences()));
    }));
    EXPECT_EQ(rebuilt, captured);
  }
}

class FolderRecordErasingTest : public MaintenanceTest {
 protected:
  // The folder records the nodes of a tree stand for.
  static void collectFolders(const LayerNodeRef& node, std::vector<uint32_t>& numbers) {
    auto container = std::dynamic_pointer_cast<LayerContainerNode>(node);
    if (!container) return;
    if (container->hasDetails() && container->details() && container->details()->sourcePackageNumber() != 0)
      numbers.push_back(container->details()->sourcePackageNumber());
    for (const auto& child : container->subnodes()->unorderedNodes()) collectFolders(child, numbers);
  }
};

// The folder records below a node: those of the node's own layer, or all without the
// session check, never one at or past the given position. Each case is abandoned.
TEST_F(FolderRecordErasingTest, ErasesTheLayersOwnRecordsBelowTheLimit) {
  writeFile("a", noise(1000, 1));
  writeFile("folder/b", noise(1000, 2));
  writeFile("folder/sub/c", noise(1000, 3));
  writeFile("other/d", noise(1000, 4));
  captureSource();
  writeFile("e", noise(1000, 5));
  captureSource();

  struct Case {
    const char* name;
    bool inOtherLayer;  // the first layer's tree grafted into the second layer's
    bool checkSession;
    bool limited;  // the position of the middle record as the limit
  };
  const Case cases[] = {{"own layer, session checked", false, true, false},
                        {"other layer's records, session checked", true, true, false},
                        {"other layer's records, not checked", true, false, false},
                        {"own layer, limited", false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& command) {
      auto package = command.repository();
      auto index = package->packageIndex();
      auto layers = package->layerSet()->layers();
      for (const auto& layer : layers) layer->growStumps();
      LayerNodeRef top = layers.at(0)->layerRoot();
      std::vector<uint32_t> folders;
      collectFolders(top, folders);
      std::sort(folders.begin(), folders.end());
      ASSERT_GE(folders.size(), 4u);
      if (c.inOtherLayer) {
        auto client = std::dynamic_pointer_cast<LayerClientNode>(layers.at(0)->layerRoot()->subnodes()->unorderedNodes().at(0));
        auto volume = client->subnodes()->unorderedNodes().at(0);
        client->removeNode(volume);
        layers.at(1)->layerRoot()->nodeForClient(client->clientID(), true)->addNode(volume);
        top = volume;
      }
      const uint64_t limit = c.limited ? index->positionOfPackage(folders[folders.size() / 2]) : 0;
      auto status = ItemCommandStatus::make(command.statusMonitor(), "Erasing");
      command.eraseDirectoryPackagesInNode(top, c.checkSession, limit, status.get());
      for (uint32_t number : folders) {
        const bool erasable = !(c.inOtherLayer && c.checkSession) && (limit == 0 || index->positionOfPackage(number) < limit);
        EXPECT_NE(index->isAssigned(number), erasable) << "record " << number;
      }
      package->setAbandon(true);
    }));
  }
}

}  // namespace
}  // namespace kavrell
