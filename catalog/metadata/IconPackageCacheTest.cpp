// The icon cache of an open archive: made by the open when the preparation word asks for
// it, answering the stored and the generic icons, keeping itself near 300 icons, and
// shared by threads.
#include "catalog/metadata/IconPackageCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/SystemIconBuffer.h"
#include "catalog/metadata/testing/IconFixture.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using testing::bytesOf;
using testing::iconBytes;

class IconPackageCacheTest : public testing::IconFixture {
 protected:
  // Stores count icons of 16 pixels, each with its own bytes; answers their numbers.
  std::vector<uint32_t> storeIcons(uint32_t count, uint32_t firstSeed = 100) {
    std::vector<uint32_t> numbers;
    auto package = openForCapture();
    for (uint32_t i = 0; i < count; ++i) {
      IconDataSet data;
      data[0] = std::make_shared<const std::vector<uint8_t>>(iconBytes(0, firstSeed + i));
      IconPackage icon(data);
      icon.storeInRepository(*package);
      numbers.push_back(icon.number());
    }
    package->finish();
    package->close();
    return numbers;
  }
  RepositoryPackage::Ref open(uint64_t mode) const {
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package->prepareWithMode(mode);
    return package;
  }
};

// The open makes the cache over the data file's source when asked, and close drops it;
// without the data file the cache still answers the generic icons.
TEST_F(IconPackageCacheTest, ArchiveMakesItsCacheWhenAsked) {
  auto withoutBit = open(PreparationMode::kRestore & ~PreparationMode::kIconCache);
  EXPECT_EQ(withoutBit->iconCache(), nullptr);
  withoutBit->close();

  auto restore = open(PreparationMode::kRestore);
  ASSERT_NE(restore->iconCache(), nullptr);
  EXPECT_EQ(restore->iconCache()->iconSource(), restore->packageStore()->packageSource());
  restore->close();
  EXPECT_EQ(restore->iconCache(), nullptr);

  auto settingsOnly = open(PreparationMode::kIconCache);
  ASSERT_NE(settingsOnly->iconCache(), nullptr);
  EXPECT_EQ(settingsOnly->iconCache()->iconSource(), nullptr);
  auto folder = settingsOnly->iconCache()->iconPackageForPackage(kGenericFolderIconNumber);
  EXPECT_TRUE(folder->hasImageData());
  auto e = testing::raised([&] { settingsOnly->iconCache()->iconPackageForPackage(1); });
  EXPECT_EQ(e.name(), "IO");
  EXPECT_FALSE(settingsOnly->iconCache()->hasIconsForPackage(1));
  settingsOnly->close();
}

// One icon object per number, with the stored bytes; a damaged record leaves no entry.
TEST_F(IconPackageCacheTest, AnswersStoredIcons) {
  auto numbers = storeIcons(3);
  uint32_t damaged = 0;
  {
    auto package = openForCapture();
    std::vector<uint8_t> bad = {0x00, 0x03, 0x01, 0x02};
    damaged = package->writeData(bad.data(), bad.size());
    package->finish();
    package->close();
  }
  auto package = open(PreparationMode::kRestore);
  auto cache = package->iconCache();
  for (size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_FALSE(cache->hasIconsForPackage(numbers[i]));
    auto icon = cache->iconPackageForPackage(numbers[i]);
    EXPECT_TRUE(cache->hasIconsForPackage(numbers[i]));
    EXPECT_EQ(cache->iconPackageForPackage(numbers[i]), icon);
    EXPECT_EQ(icon->number(), numbers[i]);
    EXPECT_EQ(bytesOf(cache->dataForIconSize(0, numbers[i])), iconBytes(0, 100 + uint32_t(i)));
    EXPECT_EQ(cache->dataForIconSize(2, numbers[i]), nullptr);
    // The best of a size it lacks is the one it has.
    EXPECT_EQ(cache->bestDataForIconSize(3, numbers[i]), cache->dataForIconSize(0, numbers[i]));
  }
  EXPECT_EQ(cache->bestDataForIconSize(0, 0), nullptr);
  EXPECT_EQ(cache->dataForIconSize(0, 0), nullptr);

  auto e = testing::raised([&] { cache->iconPackageForPackage(damaged); });
  EXPECT_EQ(e.reason(), "icon data underrun");
  EXPECT_TRUE(e.hasFlag(".DataBad"));
  EXPECT_FALSE(cache->hasIconsForPackage(damaged));
  package->close();
}

// Generic numbers need no record: each answers the data of its generic buffer, in the
// order of the numbers' types; numbers past the eight are ordinary record numbers.
TEST_F(IconPackageCacheTest, AnswersGenericIcons) {
  IconPackageCache cache(nullptr);
  // "fldr", "docu", "root", "hdsk", "unfs", "fldr", "docu", "hdsk"
  const uint32_t types[] = {0x666C6472, 0x646F6375, 0x726F6F74, 0x6864736B,
                            0x756E6673, 0x666C6472, 0x646F6375, 0x6864736B};
  for (uint32_t number = kFirstGenericIconNumber; number <= kLastGenericIconNumber; ++number) {
    SCOPED_TRACE(number);
    const unsigned index = number - kFirstGenericIconNumber;
    EXPECT_TRUE(IsGenericIconNumber(number));
    EXPECT_EQ(GenericIconTypeForNumber(number), types[index]);
    auto icon = cache.iconPackageForPackage(number);
    EXPECT_FALSE(icon->hasPackageNumber());
    auto buffer = SystemIconBuffer::bufferForNumber(number);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->type(), types[index]);
    for (unsigned size = 0; size < kIconSizeCount; ++size) EXPECT_EQ(icon->dataForIconSize(size), buffer->dataForSize(size));
  }
  for (uint32_t number : {0u, 1u, 0xFFFFFF00u, 0xFFFFFF09u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(IsGenericIconNumber(number)) << number;
    EXPECT_EQ(SystemIconBuffer::bufferForNumber(number), nullptr) << number;
  }
  // A type of the table has its generic buffer; any other type gets a buffer of its own.
  EXPECT_EQ(SystemIconBuffer::bufferForType(types[3]), SystemIconBuffer::bufferForNumber(0xFFFFFF04));
  const uint32_t other = 0x6170706C;
  EXPECT_NE(SystemIconBuffer::bufferForType(other), SystemIconBuffer::bufferForType(other));
  EXPECT_EQ(SystemIconBuffer::bufferForType(other)->type(), other);
}

// A miss thins a cache of more than 300 icons before adding; at 300 it does not.
TEST_F(IconPackageCacheTest, ThinsPastThreeHundred) {
  auto numbers = storeIcons(302);
  auto package = open(PreparationMode::kRestore);
  for (size_t held : {size_t(300), size_t(301)}) {
    SCOPED_TRACE(held);
    IconPackageCache cache(package->packageStore()->packageSource());
    cache.seedRandomForTesting(uint32_t(held));
    for (size_t i = 0; i < held; ++i) cache.iconPackageForPackage(numbers[i]);
    ASSERT_EQ(cache.count(), held);
    cache.iconPackageForPackage(numbers[301]);
    if (held == 300) {
      EXPECT_EQ(cache.count(), 301u);
      EXPECT_TRUE(cache.hasIconsForPackage(numbers[0]));
    } else {
      // The first icon always goes, then one after at most 39 kept ones.
      EXPECT_FALSE(cache.hasIconsForPackage(numbers[0]));
      EXPECT_LE(cache.count(), 301u - 8 + 1);
      EXPECT_GE(cache.count(), 301u - 301 / 2 + 1);
      size_t keptInARow = 0;
      for (size_t i = 0; i < 301; ++i) {
        keptInARow = cache.hasIconsForPackage(numbers[i]) ? keptInARow + 1 : 0;
        EXPECT_LE(keptInARow, 39u) << i;
      }
      EXPECT_TRUE(cache.hasIconsForPackage(numbers[301]));
    }
  }
  package->close();
}

// Threads asking for the same icons at once get one object per number, with its data.
TEST_F(IconPackageCacheTest, ThreadsShareOneIconPerNumber) {
  auto numbers = storeIcons(40);
  auto package = open(PreparationMode::kRestore);
  auto cache = package->iconCache();
  constexpr int kThreads = 8;
  std::vector<std::vector<IconPackage::Ref>> seen(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < numbers.size(); ++round) {
        const size_t i = (round * 7 + size_t(t) * 5) % numbers.size();
        auto icon = cache->iconPackageForPackage(numbers[i]);
        if (bytesOf(icon->bestDataForIconSize(1)) != iconBytes(0, 100 + uint32_t(i))) ++failures;
        auto generic = cache->iconPackageForPackage(kFirstGenericIconNumber + uint32_t(round % 8));
        if (!generic->hasImageData()) ++failures;
      }
      for (uint32_t number : numbers) seen[t].push_back(cache->iconPackageForPackage(number));
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  package->close();
}

}  // namespace
}  // namespace kavrell
