// Garbage collection over real captures: a layer dropped from the set leaves exactly the
// records no other layer shares to erase, the data hash never keeps an erased record, a cancel keeps the
// flag that makes the next run start over; and the reference rebuild recomputes from the
// records the very sets the capture built as it wrote them.
#include <gtest/gtest.h>

#include "commands/testing/MaintenanceFixture.h"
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

}  // namespace
}  // namespace kavrell
