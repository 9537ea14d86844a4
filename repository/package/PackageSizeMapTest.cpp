// The temporary size map: what is stored, lookups before and after preparing, word
// sizes, and a failing write reported at prepareForQuery.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/FileCalls.h"
#include "repository/package/PackageSizeMap.h"

namespace kavrell {
namespace {

// The unmapped size defaults to 0, so the zero sizes for 3 and 4 are not stored.
TEST(PackageSizeMapTest, KeepsOnlySizesThatDiffer) {
  PackageSizeMap map(4, std::nullopt);
  map.setPackage(3, 0);
  map.setPackage(5, 100);
  map.setPackage(4, 0);
  EXPECT_EQ(map.count(), 1u);
  EXPECT_EQ(map.sizeForPackage(5), 0);  // not prepared yet
  map.prepareForQuery();
  EXPECT_EQ(map.sizeForPackage(5), 100);
  EXPECT_EQ(map.sizeForPackage(3), 0);
  EXPECT_EQ(map.sizeForPackage(4), 0);
  map.setPackage(6, 7);  // after preparing: dropped
  EXPECT_EQ(map.sizeForPackage(6), 0);
}

TEST(PackageSizeMapTest, EmptyMapAnswersTheUnmappedSize) {
  PackageSizeMap map(8, std::string("empty"), -1);
  map.prepareForQuery();
  EXPECT_EQ(map.count(), 0u);
  EXPECT_EQ(map.sizeForPackage(1), -1);
  int calls = 0;
  map.enumerateSizes([&](uint32_t, int64_t, bool&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(PackageSizeMapTest, WordSizesSortAndEnumerate) {
  struct Case {
    unsigned wordSize;
    // The largest value 2 and 4 bytes can hold, and one that needs more than 4: a sign-extended or
    // shortened read would show.
    int64_t big;
  } cases[] = {{2, 0xFFFF}, {4, 0xFFFFFFFF}, {8, int64_t(1) << 40}};
  for (const auto& c : cases) {
    PackageSizeMap map(c.wordSize, std::string("words"));
    // Numbers are given in descending order, so the sort has to reverse them. Package 9 comes from
    // p = 3 and gets the big size, package 15 from p = 5 and gets 5; 16 is not a multiple of 3 and
    // has none.
    for (uint32_t p = 5000; p >= 1; --p) map.setPackage(p * 3, p % 3 == 0 ? c.big : p);
    // Above the signed 32-bit range: a signed comparison would sort it first and break the search.
    map.setPackage(0xFFFFFF00u, 9);
    map.prepareForQuery();
    EXPECT_EQ(map.count(), 5001u);
    EXPECT_EQ(map.sizeForPackage(9), c.big);
    EXPECT_EQ(map.sizeForPackage(15), 5);
    EXPECT_EQ(map.sizeForPackage(16), 0);
    EXPECT_EQ(map.sizeForPackage(0xFFFFFF00u), 9);
    uint32_t previous = 0;
    int seen = 0;
    map.enumerateSizes([&](uint32_t package, int64_t, bool& stop) {
      EXPECT_GT(package, previous);
      previous = package;
      // Stops on the 100th entry; a further call would leave seen at 101.
      stop = ++seen == 100;
    });
    EXPECT_EQ(seen, 100);
    map.close();
    EXPECT_EQ(map.sizeForPackage(9), 0);
  }
  EXPECT_THROW(PackageSizeMap(3, std::nullopt), KLException);
}

TEST(PackageSizeMapTest, TemporaryFilesArePrivate) {
  struct stat info {};
  ASSERT_EQ(::stat(privateTemporaryFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  PrivateTemporaryFile file = makePrivateTemporaryFile("probe", "swap");
  EXPECT_NE(::access(file.path.c_str(), F_OK), 0);  // already unlinked
  ::close(file.fd);
}

TEST(PackageSizeMapTest, FailedWriteIsReported) {
  FaultyFileCalls faulty;
  PackageSizeMap map(4, std::string("faulty"));
  {
    // Must cover prepareForQuery too, because the queued writes may run as late as its wait.
    ScopedFileCalls scoped(faulty);
    faulty.failWritesFrom(1, ENOSPC);
    map.setPackage(1, 10);
    map.setPackage(2, 20);
    EXPECT_THROW(map.prepareForQuery(), KLException);
  }
  // The failed map counts as prepared but holds nothing, so even the package that was set gets the
  // unmapped size.
  EXPECT_EQ(map.sizeForPackage(1), 0);
}

}  // namespace
}  // namespace kavrell
