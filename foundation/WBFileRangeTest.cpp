/*
 * Checks the range functions on small tables of cases, then takes range maps through setting,
 * clearing, updating, copying and intersecting. After several of these steps expectTiles confirms
 * the structure, while lookups at single positions, often on both sides of a boundary, confirm the
 * contents. Exceptions are compared by pointer, so a lookup has to return the very object that was
 * set.
 */
#include "foundation/WBFileRange.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace kavrell {
namespace {

using R = WBFileRange;

KLExceptionRef failure(const char* reason) { return std::make_shared<KLException>(KLException::IO, reason); }

// The map's sub-ranges tile its range in order, without gaps or overlaps.
void expectTiles(const WBFileRangeMap& map) {
  // Each sub-range has to start where the one before it ended, and the last has to end with the
  // map. The length check rejects empty pieces, which the position checks alone would let through.
  int64_t at = map.range().position;
  for (const auto& sub : map.ranges()) {
    EXPECT_EQ(sub->range().position, at);
    EXPECT_GT(sub->range().length, 0);
    at = sub->range().end();
  }
  EXPECT_EQ(at, map.range().end());
}

TEST(WBFileRangeTest, RangeArithmetic) {
  struct Overlap {
    R a, b;
    bool expected;
  };
  // The first two pairs only touch, and the fourth and fifth have an empty range inside a full
  // one. Both come in either order because the function branches on which range starts first.
  for (Overlap c : {Overlap{{0, 10}, {10, 5}, false}, Overlap{{10, 5}, {0, 10}, false}, Overlap{{0, 10}, {9, 5}, true},
                    Overlap{{5, 0}, {0, 10}, false}, Overlap{{0, 10}, {5, 0}, false}, Overlap{{0, 10}, {2, 3}, true}}) {
    EXPECT_EQ(WBFileRangesOverlap(c.a, c.b), c.expected) << c.a.position << "," << c.b.position;
  }
  EXPECT_EQ(WBFileRangeIntersection({0, 10}, {20, 5}), (R{0, 0}));
  EXPECT_EQ(WBFileRangeIntersection({0, 10}, {5, 10}), (R{5, 5}));

  struct Split {
    int64_t at;
    R kept, rest;
  };
  // Cuts at 0 and 10, the edges of the range, leave it whole and return {10,0}.
  for (Split c : {Split{0, {0, 10}, {10, 0}}, Split{10, {0, 10}, {10, 0}}, Split{4, {0, 4}, {4, 6}}}) {
    R range{0, 10};
    EXPECT_EQ(WBFileRangeSplit(&range, c.at), c.rest) << c.at;
    EXPECT_EQ(range, c.kept) << c.at;
  }
  EXPECT_TRUE(WBFileRangeContainsPosition({5, 5}, 5));
  EXPECT_FALSE(WBFileRangeContainsPosition({5, 5}, 10));
}

TEST(WBFileRangeTest, PageFitting) {
  // The two bytes lie on either side of the boundary at 4096, so both pages are needed.
  EXPECT_EQ(WBPageFitEncompassRange(4095, 2, 4096), (R{0, 8192}));
  EXPECT_EQ(WBPageFitEncompassRange(4096, 4096, 4096), (R{4096, 4096}));
  // The range runs from 1 to 8193, and only the page from 4096 to 8192 lies wholly inside.
  EXPECT_EQ(WBPageFitInteriorRange(1, 8192, 4096), (R{4096, 4096}));
  EXPECT_EQ(WBPageFitInteriorRange(0, 8192, 4096), (R{0, 8192}));
  EXPECT_EQ(WBPageFitInteriorRange(1, 100, 4096), (R{4096, 0}));  // no whole page inside
}

TEST(WBFileRangeTest, SettingAnExceptionCutsExactlyThatRange) {
  WBFileRangeMap map(0, 4096 * 4);
  KLExceptionRef bad = failure("bad block");
  // Cuts the second of four blocks out of the map: [0,4096) and [8192,16384) stay good around the
  // failed [4096,8192).
  map.setException(bad, 4096, 4096);
  ASSERT_EQ(map.ranges().size(), 3u);
  expectTiles(map);
  ASSERT_EQ(map.exceptions().size(), 1u);
  EXPECT_EQ(map.exceptions()[0]->range(), (R{4096, 4096}));
  EXPECT_EQ(map.exceptionAtPosition(8191), bad);
  EXPECT_EQ(map.exceptionAtPosition(8192), nullptr);
  EXPECT_EQ(map.exceptionAtPosition(1 << 20), nullptr);

  map.setException(nullptr, 4096, 4096);
  // Clearing does not join neighbours again, so three good sub-ranges remain.
  EXPECT_EQ(map.ranges().size(), 3u);
  EXPECT_TRUE(map.exceptions().empty());
}

TEST(WBFileRangeTest, OverlappingSetsAcrossSeveralSubRanges) {
  WBFileRangeMap map(100, 100);
  KLExceptionRef a = failure("a"), b = failure("b");
  map.setException(a, 110, 20);  // [110,130)
  map.setException(b, 150, 30);  // [150,180)
  // Leaves seven sub-ranges: [110,120), [120,130), [130,150) and [150,160) carry a, [160,180)
  // carries b, and a good one remains at each end. The piece [120,130) already had a and is cut
  // off all the same.
  map.setException(a, 120, 40);  // [120,160) spans a, good and b
  expectTiles(map);
  struct Probe {
    int64_t at;
    KLExceptionRef expected;
  };
  for (Probe p : {Probe{100, nullptr}, Probe{110, a}, Probe{125, a}, Probe{140, a}, Probe{159, a}, Probe{160, b},
                  Probe{179, b}, Probe{180, nullptr}}) {
    EXPECT_EQ(map.exceptionAtPosition(p.at), p.expected) << p.at;
  }
  // [150,170) meets the last piece with a and the one with b; the other pieces with a end at or
  // before 150.
  std::vector<KLExceptionRef> found = map.exceptionsOverlappingRange({150, 20});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], a);
  EXPECT_EQ(found[1], b);
  int64_t failedBytes = 0;
  map.processExceptions([&](int64_t, int64_t length, const KLExceptionRef& e) {
    EXPECT_NE(e, nullptr);
    failedBytes += length;
  });
  // The failed pieces cover [110,180) without a gap, 50 bytes with a and 20 with b.
  EXPECT_EQ(failedBytes, 70);
}

TEST(WBFileRangeTest, UpdateReplacesOnlyTheOverlapAndCopyClearsGoodParts) {
  WBFileRangeMap map(0, 100);
  KLExceptionRef bad = failure("bad"), fixed = nullptr;
  map.setException(bad, 0, 100);
  // The whole map is one failed sub-range, so the block runs once, and it is given the overlap and
  // not [0,100). The null it returns clears [40,60) only.
  map.updateExceptionsInRange({40, 20}, [&](int64_t position, int64_t length, const KLExceptionRef& current) {
    EXPECT_EQ(position, 40);
    EXPECT_EQ(length, 20);
    EXPECT_EQ(current, bad);
    return fixed;
  });
  expectTiles(map);
  EXPECT_EQ(map.exceptionAtPosition(39), bad);
  EXPECT_EQ(map.exceptionAtPosition(40), nullptr);
  EXPECT_EQ(map.exceptionAtPosition(60), bad);

  WBFileRangeMap repaired(50, 20);  // all good: clears [50,70) of the target
  // Cuts the good [40,60) at 50 and the failed [60,100) at 70, so the failure now starts at 70.
  map.setExceptionsInMap(repaired);
  EXPECT_EQ(map.exceptionAtPosition(65), nullptr);
  EXPECT_EQ(map.exceptionAtPosition(70), bad);
  expectTiles(map);
}

TEST(WBFileRangeTest, IntersectingMapAndLogicalEnd) {
  WBFileRangeMap map(0, 100);
  KLExceptionRef bad = failure("bad");
  map.setException(bad, 30, 10);
  // 1000 lies past the end at 100, so the logical range stays as it is.
  map.setLogicalEndPosition(1000);
  EXPECT_EQ(map.logicalRange(), map.range());
  map.setLogicalEndPosition(80);
  EXPECT_EQ(map.logicalRange(), (R{0, 80}));
  map.setLogicalEndPosition(90);  // never grows again
  EXPECT_EQ(map.logicalRange(), (R{0, 80}));

  // The request runs to 235 and is clipped to [35,100). The failed [30,40) begins before it, so
  // only [35,40) comes along, and the logical end at 80 leaves 80 - 35 = 45 bytes.
  auto part = map.mapIntersectingRange({35, 200});
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->range(), (R{35, 65}));
  EXPECT_EQ(part->logicalRange(), (R{35, 45}));
  EXPECT_EQ(part->exceptionAtPosition(35), bad);
  EXPECT_EQ(part->exceptionAtPosition(40), nullptr);
  expectTiles(*part);
  // 100 is the first position after the map, so the two ranges only touch.
  EXPECT_EQ(map.mapIntersectingRange({100, 5}), nullptr);

  WBFileRangeMap early(100, 10);
  // The end lies before the start at 100; plain subtraction would give -50, and the length has to
  // be 0.
  early.setLogicalEndPosition(50);
  EXPECT_EQ(early.logicalRange().length, 0);
}

TEST(WBFileRangeTest, SplitSubRangeKeepsItsException) {
  KLExceptionRef bad = failure("bad");
  WBFileRangeException sub({0, 10}, bad);
  EXPECT_EQ(sub.splitAtPosition(0), nullptr);
  // Shortens sub itself to {0,6}; the returned rest shares the exception object.
  auto rest = sub.splitAtPosition(6);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->range(), (R{6, 4}));
  EXPECT_EQ(rest->exception(), bad);
  EXPECT_EQ(sub.range(), (R{0, 6}));
  EXPECT_NE(sub.description().find("position=0, length=6"), std::string::npos);
}

TEST(WBFileRangeTest, MapDescriptionIsCompact) {
  KLExceptionRef bad = failure("bad");
  WBFileRangeMap map(0, 10);
  map.setException(bad, 4, 2);
  // The description contains the address of the map, so the expected start is built at run time
  // with the same format.
  char head[64];
  std::snprintf(head, sizeof head, "WBFileRangeMap<%p>[", static_cast<const void*>(&map));
  EXPECT_EQ(map.description(), std::string(head) + "{ position=0, length=4, (null) }," + "{ position=4, length=2, " +
                                   bad->description() + " }," + "{ position=6, length=4, (null) }]");
}

}  // namespace
}  // namespace kavrell
