// The deferred de-duplication pass over real captures made with de-duplication deferred:
// equal files end up sharing one copy of each block and the copies are erased; records
// whose checksums all agree but whose bytes differ each stay their own, so every file
// comes back with its own bytes.
#include <gtest/gtest.h>

#include "commands/testing/MaintenanceFixture.h"
#include "catalog/layer/FilePackage.h"
#include "repository/package/PackageSetSorter.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {
namespace {

using testing::MaintenanceTest;

class DeDuplicationTest : public MaintenanceTest {
 protected:
  void TearDown() override { RepositoryCommand::setDeDuplicationChecksumForTesting(nullptr); }

  // The data records each file record refers to, by file name.
  std::map<std::string, Numbers> fileBlocks() const {
    std::map<std::string, Numbers> blocks;
    inspect([&](const RepositoryPackage::Ref& package) {
      auto source = package->packageStore()->packageSource();
      auto files = package->packageIndex()->packageSetForClasses(4);
      for (uint32_t number : files->allPackages()) {
        auto file = std::dynamic_pointer_cast<FilePackage>(source->package(number, kPackageTypeFile));
        auto data = std::make_shared<PackageNumberSet>();
        PackageSetSorter sorter(nullptr, {{kPackageTypeData, data}});
        file->addPackageReferencesToSorter(sorter);
        blocks[file->name()] = numbersOf(*data);
      }
    });
    return blocks;
  }

  // Gives every record of the unhashed list the same rolling checksum.
  void forgeOneChecksumForAll(uint64_t checksum) {
    std::vector<uint32_t> numbers;
    for (const auto& [sum, number] : hashView().unhashed) numbers.push_back(number);
    inspect(
        [&](const RepositoryPackage::Ref& package) {
          auto hash = package->dataHash();
          hash->deleteUnhashedPackageIndex();
          for (uint32_t number : numbers) hash->addUnhashedEntry({checksum, number});
          hash->willShutdownFinish(true);
          package->finish();
        },
        CaptureCommand::kDeferredDeDupPreparationMode);
    ASSERT_EQ(hashView().unhashed.size(), numbers.size());
  }

  void expectEveryBlockHashed(const std::map<std::string, Numbers>& blocks) {
    const HashView view = hashView();
    EXPECT_TRUE(view.unhashed.empty());
    const Numbers hashed = hashedNumbers(view);
    for (const auto& [name, numbers] : blocks) {
      for (uint32_t number : numbers) EXPECT_TRUE(hashed.count(number)) << name << " block " << number;
    }
  }
};

TEST_F(DeDuplicationTest, EqualFilesShareOneCopyOfEachBlockAfterCollection) {
  const auto same = noise(1 << 20, 1);
  writeFile("one", same);
  writeFile("folder/two", same);
  writeFile("other", noise(300000, 2));
  captureSource(true);
  ASSERT_FALSE(hashView().unhashed.empty()) << "the capture did not defer its de-duplication";
  const auto before = fileBlocks();
  ASSERT_FALSE(before.at("one").empty());
  ASSERT_NE(before.at("one"), before.at("two"));
  const Numbers& first = std::min(before.at("one"), before.at("two"));
  const Numbers& copies = std::max(before.at("one"), before.at("two"));

  EXPECT_FALSE(collectGarbage());

  const auto after = fileBlocks();
  EXPECT_EQ(after.at("one"), first);
  EXPECT_EQ(after.at("two"), first);
  EXPECT_EQ(after.at("other"), before.at("other"));
  const auto numbers = assigned();
  for (uint32_t copy : copies) EXPECT_EQ(numbers.count(copy), 0u) << "copy " << copy << " was not erased";
  expectEveryBlockHashed(after);
  EXPECT_TRUE(logged("duplicate:"));
  expectEqualTrees(source(), restoreAll("restored"));

  // A later capture of the same bytes finds them through the hash.
  writeFile("three", same);
  captureSource();
  EXPECT_EQ(fileBlocks().at("three"), first);
}

// Checksums only name candidates: records whose rolling checksums and CRC-32s all agree
// but whose bytes differ stay records of their own.
TEST_F(DeDuplicationTest, AgreeingChecksumsWithDifferentBytesKeepEveryRecord) {
  writeFile("a", noise(200000, 3));
  writeFile("b", noise(200000, 4));
  writeFile("folder/c", noise(70000, 5));
  writeFile("d", noise(200000, 3));  // equal to "a": still found equal
  captureSource(true);
  const auto before = fileBlocks();
  forgeOneChecksumForAll(0x1234567890ABCDEFull);
  RepositoryCommand::setDeDuplicationChecksumForTesting([](const uint8_t*, size_t) { return 42u; });

  EXPECT_FALSE(collectGarbage());

  const auto after = fileBlocks();
  EXPECT_EQ(after.at("a"), before.at("a"));
  EXPECT_EQ(after.at("b"), before.at("b"));
  EXPECT_EQ(after.at("c"), before.at("c"));
  EXPECT_EQ(after.at("d"), before.at("a"));
  expectEveryBlockHashed(after);
  expectEqualTrees(source(), restoreAll("restored"));
}

}  // namespace
}  // namespace kavrell
