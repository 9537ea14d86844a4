#include "repository/package/ChecksumPackageIndex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace kavrell {
namespace {

TEST(ChecksumPackageIndex, EmptyIndexAnswersNoPackage) {
  auto index = ChecksumPackageIndex::make();
  EXPECT_EQ(index->packageForChecksum(0), 0u);
  EXPECT_EQ(index->packageForChecksum(0xDEADBEEF), 0u);
  EXPECT_EQ(index->recordSize(), 8u);
}

TEST(ChecksumPackageIndex, FirstPackageUnderAChecksumStays) {
  auto index = ChecksumPackageIndex::make();
  EXPECT_TRUE(index->addPackage(7, 0x1234));
  EXPECT_FALSE(index->addPackage(9, 0x1234));
  EXPECT_EQ(index->packageForChecksum(0x1234), 7u);
  EXPECT_EQ(index->recordCount(), 1);
}

// Many checksums, including the extremes of the key range and keys whose bytes sort
// differently in the machine's order and in big-endian order: each finds its package.
TEST(ChecksumPackageIndex, ManyChecksumsAllFound) {
  auto index = ChecksumPackageIndex::make();
  std::map<uint32_t, uint32_t> expected;
  std::mt19937 random(42);
  for (uint32_t package = 1; package <= 5000; ++package) {
    uint32_t checksum = random();
    if (package == 1) checksum = 0;
    if (package == 2) checksum = 0xFFFFFFFF;
    if (package == 3) checksum = 0x01000000;
    if (package == 4) checksum = 0x00000001;
    bool fresh = expected.emplace(checksum, package).second;
    EXPECT_EQ(index->addPackage(package, checksum), fresh);
  }
  for (const auto& [checksum, package] : expected) ASSERT_EQ(index->packageForChecksum(checksum), package) << checksum;
  EXPECT_EQ(index->packageForChecksum(0x7FFFFFFE), expected.count(0x7FFFFFFE) ? expected[0x7FFFFFFE] : 0u);
  EXPECT_EQ(size_t(index->recordCount()), expected.size());
}

// Threads adding the same checksums concurrently: exactly one add wins per checksum and
// every lookup afterwards agrees with the winner.
TEST(ChecksumPackageIndex, SharedBetweenThreads) {
  auto index = ChecksumPackageIndex::make();
  constexpr uint32_t kChecksums = 2000;
  std::vector<std::vector<uint32_t>> wins(4);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t c = 0; c < kChecksums; ++c) {
        if (index->addPackage(1 + t * kChecksums + c, c * 2654435761u)) wins[t].push_back(c);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  size_t total = 0;
  for (uint32_t t = 0; t < 4; ++t) {
    total += wins[t].size();
    for (uint32_t c : wins[t]) EXPECT_EQ(index->packageForChecksum(c * 2654435761u), 1 + t * kChecksums + c);
  }
  EXPECT_EQ(total, kChecksums);
}

}  // namespace
}  // namespace kavrell
