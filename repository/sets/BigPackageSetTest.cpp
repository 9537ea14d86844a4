/*
 * Exercises BigPackageSet from two sides: small sets whose clusters, ranges, stored bytes and
 * edges are worked out by hand, and random sets mirrored in a std::set that serves as the model.
 * The helpers expose the split between cluster records and ranges, which member-level calls such
 * as allPackages hide, so a wrong split shows even when the members are right. Random engines have
 * fixed seeds, so a failing round comes back on the next run.
 */
#include "repository/sets/BigPackageSet.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/sets/BigPackageNumberEnumerator.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageListIterator.h"

namespace kavrell {
namespace {

using Ranges = std::vector<PackageRange>;

// Reads two hex digits per byte: the inner step skips the second digit and the loop's own step
// moves past the first. Spaces may stand between bytes but not inside a pair, so "0A FF" gives 10
// and 255.
std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] == ' ') continue;
    bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    ++i;
  }
  return bytes;
}

// Returns only the cluster records as base and mask; numbers held in ranges do not appear. The
// lock is held for the whole walk, as the locked call expects of its caller.
std::vector<std::pair<uint32_t, uint64_t>> clustersOf(const PackageNumberSet& set) {
  std::vector<std::pair<uint32_t, uint64_t>> clusters;
  std::scoped_lock lock(set.fastLock());
  set.lockedForEachRecord([&](const uint8_t* record) {
    clusters.emplace_back(SortedIndex::keyOf(record), PackageNumberSet::maskOf(record));
    return true;
  });
  return clusters;
}

// Every invariant of a big set: ranges of whole clusters, no cluster inside a range,
// no full cluster record.
void expectInvariants(const BigPackageSet& set) {
  for (const auto& r : set.rangeSet()->allRanges()) {
    EXPECT_EQ(r.package % 64, 0u);
    EXPECT_EQ(r.length % 64, 0u);
  }
  for (const auto& [base, mask] : clustersOf(set)) {
    EXPECT_NE(mask, ~uint64_t(0)) << base;
    // An emptied cluster must lose its record, so a zero mask is as wrong as a full one.
    EXPECT_NE(mask, 0u) << base;
    // Testing the base alone is enough: ranges are aligned whole clusters, so a range covers
    // either all 64 numbers of a cluster or none.
    EXPECT_FALSE(set.rangeSet()->containsPackage(base)) << base;
  }
}

std::vector<uint32_t> sorted(const std::set<uint32_t>& numbers) { return {numbers.begin(), numbers.end()}; }

TEST(BigPackageSetTest, RangeSplitsIntoHeadRangeAndTail) {
  auto set = BigPackageSet::make();
  EXPECT_FALSE(set->addPackageRange({100, 0}));
  EXPECT_TRUE(set->addPackageRange({100, 1000}));
  // The run is 100 to 1099. Its head, 100 to 127, fills bits 36 to 63 of cluster 64; its tail,
  // 1088 to 1099, fills the low 12 bits of cluster 1088. The 15 whole clusters between them make
  // the range of 960.
  EXPECT_EQ(clustersOf(*set), (std::vector<std::pair<uint32_t, uint64_t>>{{64, ~uint64_t(0) << 36}, {1088, 0xFFF}}));
  EXPECT_EQ(set->rangeSet()->allRanges(), (Ranges{{128, 960}}));
  EXPECT_EQ(set->packageCount(), 1000u);
  EXPECT_EQ(set->firstPackageNumber(), 100u);
  EXPECT_EQ(set->lastPackageNumber(), 1099u);
  // 200 to 209 already lie inside the range, so nothing is added and the answer is false.
  EXPECT_FALSE(set->addPackageRange({200, 10}));
  // The first part counts cluster members only: 28 in the head and 12 in the tail give 40, an
  // average of 20.
  EXPECT_EQ(set->diagnosticSummary(),
            "BigPackageSet(40 pkgs, 2 clusters, avg 20.0)/PackageRangeSet(960 pkgs, 1 ranges, avg 960.0)");
  // Clusters and ranges are listed together in number order, not one kind after the other.
  EXPECT_EQ(set->diagnosticRecordDescriptions(),
            (std::vector<std::string>{"[64: 100-127]", "{128,960/1087}", "[1088: 1088-1099]"}));
  expectInvariants(*set);
}

TEST(BigPackageSetTest, FullClustersBecomeRangesAndRemovalSplitsThem) {
  auto set = BigPackageSet::make();
  // Adds 63 numbers, 128 to 190, leaving the cluster one short of full so that it must still be a
  // record.
  for (uint32_t n = 128; n < 191; ++n) set->addPackage(n);
  EXPECT_EQ(set->recordCount(), 1);
  EXPECT_TRUE(set->addPackage(191));  // the 64th member
  EXPECT_EQ(set->recordCount(), 0);
  EXPECT_EQ(set->rangeSet()->allRanges(), (Ranges{{128, 64}}));
  set->addPackageRange({192, 64});  // merges with its neighbour
  EXPECT_EQ(set->rangeSet()->allRanges(), (Ranges{{128, 128}}));
  // 200 is bit 8 of cluster 192. Removing it cuts that cluster out of the range and turns it into
  // a record of the other 63 members, which leaves 64 + 63 = 127 packages.
  EXPECT_TRUE(set->removePackage(200));
  EXPECT_FALSE(set->removePackage(200));
  EXPECT_EQ(set->rangeSet()->allRanges(), (Ranges{{128, 64}}));
  EXPECT_EQ(clustersOf(*set), (std::vector<std::pair<uint32_t, uint64_t>>{{192, ~uint64_t(0) & ~(uint64_t(1) << 8)}}));
  EXPECT_EQ(set->packageCount(), 127u);
  expectInvariants(*set);
  // Only ranges: the first number is the first range's start.
  auto ranges = BigPackageSet::make();
  ranges->addPackageRange({640, 128});
  EXPECT_EQ(ranges->firstPackageNumber(), 640u);
  EXPECT_EQ(ranges->lastPackageNumber(), 767u);
}

TEST(BigPackageSetTest, RandomChangesMatchStdSetAndRoundTrip) {
  std::mt19937 random(11);
  for (int round = 0; round < 6; ++round) {
    auto set = BigPackageSet::make();
    std::set<uint32_t> expected;
    for (int i = 0; i < 400; ++i) {
      // Numbers start at 1 because zero is not a valid package number; a stored range that holds
      // it is refused as damaged data.
      const uint32_t n = 1 + random() % 30000;
      switch (random() % 4) {
        case 0: {
          // The length may be 0, which must leave the set unchanged, and long enough runs cover
          // whole clusters and so produce ranges.
          const uint32_t length = random() % 700;
          set->addPackageRange({n, length});
          for (uint32_t k = 0; k < length; ++k) expected.insert(n + k);
          break;
        }
        case 1:
          // The return value is compared too: true only if the number was really a member.
          ASSERT_EQ(set->removePackage(n), expected.erase(n) == 1);
          break;
        default:
          ASSERT_EQ(set->addPackage(n), expected.insert(n).second);
      }
    }
    expectInvariants(*set);
    ASSERT_EQ(set->allPackages(), sorted(expected));
    EXPECT_EQ(set->packageCount(), expected.size());
    // Both stored forms read back to the same set.
    auto back = BigPackageSet::makeWithEnvelopeData(set->envelopeData());
    EXPECT_TRUE(back->isEqual(*set)) << back->diagnosticSummary() << " vs " << set->diagnosticSummary();
    std::vector<uint8_t> legacy;
    VectorRecordOutput output(legacy);
    set->assembleLegacyContents(output);
    // The legacy estimate has to be exact, not just an upper bound.
    EXPECT_EQ(legacy.size(), set->legacySizeEstimate());
    // The same entry point takes both stored forms, so it has to tell the legacy bytes from the
    // compact ones by itself.
    EXPECT_TRUE(BigPackageSet::makeWithEnvelopeData(legacy)->isEqual(*set));
    // Through the byte stream with the writer's own size estimate.
    std::vector<uint8_t> buffer(set->sizeEstimate());
    ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
    set->assembleContents(writer);
    writer.close();
    ByteStreamReader reader(buffer.data(), buffer.size(), nullptr, nullptr);
    EXPECT_EQ(BigPackageSet::makeWithReader(reader)->allPackages(), sorted(expected));
    // The edge enumerator sees the union: compare with edges computed from the members.
    std::vector<uint64_t> edges, expectedEdges;
    // A run contributes its first number and the number after its last, so 5, 6, 7 gives the edges
    // 5 and 8. The edges are 64 bits wide so that one past the largest 32-bit number would not
    // wrap.
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      if (it == expected.begin() || *std::prev(it) + 1 != *it) expectedEdges.push_back(*it);
      auto next = std::next(it);
      if (next == expected.end() || *next != *it + 1) expectedEdges.push_back(uint64_t(*it) + 1);
    }
    auto edgeEnumerator = set->edgeEnumerator();
    // A new enumerator already stands on the first edge, so number() is read before nextEdge(). An
    // empty set has no first edge to read.
    if (!expected.empty()) {
      edges.push_back(edgeEnumerator->number());
      while (edgeEnumerator->nextEdge()) edges.push_back(edgeEnumerator->number());
    }
    EXPECT_EQ(edges, expectedEdges);
  }
}

TEST(BigPackageSetTest, LegacyFormByteForByte) {
  auto set = BigPackageSet::make();
  set->addPackage(5);
  set->addPackageRange({128, 64});
  std::vector<uint8_t> legacy;
  VectorRecordOutput output(legacy);
  set->assembleLegacyContents(output);
  // One cluster: base 0 with bit 5 set (0x20). Then one range: start 0x80 = 128, length 0x40 = 64.
  // Counts, bases, masks and lengths are all big-endian, 28 bytes in total.
  EXPECT_EQ(legacy, hexBytes("00000001 00000000 0000000000000020 00000001 00000080 00000040"));
  auto back = BigPackageSet::makeWithEnvelopeData(legacy);
  EXPECT_TRUE(back->isEqual(*set));
  // The compact form of the same members: 5, then 128 … 191.
  EXPECT_EQ(set->envelopeData().size(), set->sizeEstimate());
  EXPECT_LT(set->sizeEstimate(), legacy.size());
}

TEST(BigPackageSetTest, DamagedLegacyFormsRaiseDataBad) {
  // Apart from the last two rows, which are cut short, the layout is complete and a single rule is
  // broken. In the cluster row, base 0xC0 = 192 falls within the range 128 to 255; the last row
  // announces nine ranges but carries one.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"range not of whole clusters", "00000000 00000001 00000080 00000041"},
      {"range at an unaligned start", "00000000 00000001 00000081 00000040"},
      {"range holding zero", "00000000 00000001 00000000 00000040"},
      {"range into the reserved numbers", "00000000 00000001 FFFFFF00 00000040"},
      {"cluster inside a range", "00000001 000000C0 0000000000000001 00000001 00000080 00000080"},
      {"missing range set", "00000001 00000000 0000000000000020"},
      {"range count beyond the data", "00000000 00000009 00000080 00000040"},
  };
  for (const auto& [name, hex] : cases) {
    try {
      BigPackageSet::makeWithEnvelopeData(hexBytes(hex));
      // Reached only if the damaged bytes were accepted without an exception.
      ADD_FAILURE() << name;
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Data") << name;
      EXPECT_TRUE(e.hasFlag(".DataBad")) << name;
    }
  }
}

TEST(BigPackageSetTest, EfficiencyAndConversion) {
  auto narrow = BigPackageSet::make();
  narrow->addPackageRange({128, 448});  // 128 … 575: last − first = 447
  EXPECT_FALSE(narrow->isSetEfficient());
  auto plain = narrow->efficientSet();
  EXPECT_EQ(plain->className(), "PackageNumberSet");
  EXPECT_EQ(plain->allPackages(), narrow->allPackages());
  auto wide = BigPackageSet::make();
  wide->addPackageRange({128, 640});  // 128 … 767: last − first = 639
  EXPECT_TRUE(wide->isSetEfficient());
  // An efficient set answers itself, not a copy, hence the comparison of pointers.
  EXPECT_EQ(wide->efficientSet().get(), wide.get());
  auto many = BigPackageSet::make();
  // The ranges start 128 apart and are 64 long, so the gaps keep them from merging and nine
  // separate ranges remain.
  for (uint32_t k = 0; k < 9; ++k) many->addPackageRange({128 * (k + 1), 64});
  EXPECT_TRUE(many->isSetEfficient());
}

TEST(BigPackageSetTest, IntersectionMinusAndUnion) {
  auto plain = PackageNumberSet::make();
  plain->addPackage(300);
  auto big = BigPackageSet::make();
  big->addPackageRange({256, 128});
  // Asked in both directions, because 300 is a cluster record on one side and lies inside a range
  // on the other.
  EXPECT_TRUE(plain->intersectsSet(big.get()));
  EXPECT_TRUE(big->intersectsSet(plain.get()));
  auto far = BigPackageSet::make();
  far->addPackageRange({1024, 640});
  EXPECT_FALSE(big->intersectsSet(far.get()));
  EXPECT_FALSE(big->setIntersecting(far.get())->hasPackages());
  EXPECT_EQ(big->setIntersecting(plain.get())->allPackages(), std::vector<uint32_t>{300});

  std::mt19937 random(5);
  for (int round = 0; round < 10; ++round) {
    auto a = BigPackageSet::make();
    auto b = BigPackageSet::make();
    std::set<uint32_t> sa, sb;
    for (int i = 0; i < 60; ++i) {
      const uint32_t n = 1 + random() % 8000, length = random() % 400;
      // Odd steps go to a and sa, even steps to b and sb, so each set and its model stay in step.
      auto& target = i % 2 ? a : b;
      auto& mirror = i % 2 ? sa : sb;
      target->addPackageRange({n, length});
      for (uint32_t k = 0; k < length; ++k) mirror.insert(n + k);
    }
    std::set<uint32_t> common, difference, all = sa;
    // One pass splits the members of sa: those also in sb are common, the rest are the difference.
    for (uint32_t n : sa) (sb.count(n) ? common : difference).insert(n);
    all.insert(sb.begin(), sb.end());
    EXPECT_EQ(a->setIntersecting(b.get())->allPackages(), sorted(common));
    EXPECT_EQ(a->intersectsSet(b.get()), !common.empty());
    EXPECT_EQ(a->containsSet(a->setIntersecting(b.get()).get()), true);
    // Works on a copy, since a is needed unchanged for the subtraction below.
    auto u = a->copyBig();
    u->unionSet(b.get());
    EXPECT_EQ(u->allPackages(), sorted(all));
    expectInvariants(*u);
    auto plainB = PackageNumberSet::make();
    b->addAllPackagesToSet(plainB.get());
    EXPECT_EQ(plainB->allPackages(), sorted(sb));
    EXPECT_EQ(a->setIntersecting(plainB.get())->allPackages(), sorted(common));
    auto d = a->copyBig();
    // Odd rounds subtract the big set and even rounds the plain one with the same members; the
    // result must not depend on the kind. The cast gives both branches one pointer type.
    d->minusSet(round % 2 ? static_cast<PackageNumberSet*>(b.get()) : plainB.get());
    EXPECT_EQ(d->allPackages(), sorted(difference));
    expectInvariants(*d);
  }
  auto self = BigPackageSet::make();
  self->addPackageRange({64, 100});
  // The set is both target and argument here, so the subtraction must cope with its own source
  // shrinking.
  self->minusSet(self.get());
  EXPECT_FALSE(self->hasPackages());
}

TEST(BigPackageSetTest, EnumeratorsMergeClustersAndRanges) {
  auto set = BigPackageSet::make();
  set->addPackageRange({60, 70});  // 60 … 63 cluster, 64 … 127 range, 128 … 129 cluster
  set->addPackage(300);
  auto enumerator = set->packageEnumerator();
  std::vector<uint32_t> numbers;
  for (uint32_t n = enumerator->nextPackage(); n != PackageNumberSet::kEndOfPackages; n = enumerator->nextPackage()) {
    numbers.push_back(n);
  }
  // 60 to 129 are 70 numbers, and 300 makes 71; index 69 is therefore the last number of the run.
  ASSERT_EQ(numbers.size(), 71u);
  EXPECT_EQ(numbers.front(), 60u);
  EXPECT_EQ(numbers[69], 129u);
  EXPECT_EQ(numbers.back(), 300u);
  // The run crosses cluster, range and cluster without an edge at the seams.
  auto edges = set->edgeEnumerator();
  std::vector<uint64_t> seen{edges->number()};
  while (edges->nextEdge()) seen.push_back(edges->number());
  EXPECT_EQ(seen, (std::vector<uint64_t>{60, 130, 300, 301}));
  auto early = set->packageEnumerator();
  early->nextPackage();
  // After detaching, the enumerator reports the end even though numbers from 61 on were still to
  // come.
  early->detachIndex();
  EXPECT_EQ(early->nextPackage(), PackageNumberSet::kEndOfPackages);
}

TEST(BigPackageSetTest, CopyEqualityAndHash) {
  auto a = BigPackageSet::make();
  a->addPackageRange({10, 500});
  auto b = a->copyBig();
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  // 200 lies in the range part, so this also shows that the copy does not share its range set with
  // a.
  b->removePackage(200);
  EXPECT_FALSE(a->isEqual(*b));
  auto plain = PackageNumberSet::make();
  a->addAllPackagesToSet(plain.get());
  // Equal members are not enough: a big set and a plain set compare as different.
  EXPECT_FALSE(a->isEqual(*plain));
  EXPECT_EQ(plain->packageCount(), 500u);
}

TEST(BigPackageSetTest, MadeFromAPackageListIterator) {
  // A plain list of numbers, stored as u32 big-endian values.
  std::vector<uint8_t> data = hexBytes("00000005 00000006 00000007 00000100 00000101 00000006");
  auto list = PackageList::makeWithCompressedData(data, 0);
  ASSERT_TRUE(list);
  auto set = BigPackageSet::makeWithPackageList(*list);
  // 6 occurs twice in the list and once in the set; 0x100 and 0x101 are 256 and 257.
  EXPECT_EQ(set->allPackages(), (std::vector<uint32_t>{5, 6, 7, 256, 257}));
}

}  // namespace
}  // namespace kavrell
