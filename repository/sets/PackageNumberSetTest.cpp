/*
 * Checks plain package sets from the outside: stored bytes against fixed hex, damaged input,
 * member edits, enumeration, set algebra and queued insertions. Stored forms are checked in both
 * directions, since a set is written to bytes and bytes are read back and compared by members.
 * Most of that goes through the envelope calls, while the random round trip uses the byte-stream
 * writer and reader with a buffer sized by the estimate. Random tests use fixed seeds, so a
 * failing round can be repeated. BigPackageSet serves as the range-keeping counterpart where long
 * runs matter.
 */
#include "repository/sets/PackageNumberSet.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageNumberEnumerator.h"

namespace kavrell {
namespace {

std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      // Stepping back before the loop adds 2 moves on by just one character, so a space may stand
      // between bytes but not inside a pair. In "00 01" the space at index 2 leads to index 3,
      // where "01" starts. At index 0 the unsigned wrap cancels out in the same way.
      --i;
      continue;
    }
    bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::shared_ptr<PackageNumberSet> setOf(std::initializer_list<uint32_t> numbers) {
  auto set = PackageNumberSet::make();
  for (uint32_t n : numbers) set->addPackage(n);
  return set;
}

// std::set iterates in ascending order, the order in which allPackages lists members, so the two
// vectors compare directly.
std::vector<uint32_t> sorted(const std::set<uint32_t>& numbers) { return {numbers.begin(), numbers.end()}; }

// Writes the set through the byte-stream writer into a buffer of its size estimate and
// reads it back through the reader, checking that the estimate was exact.
template <class Set>
std::shared_ptr<Set> throughByteStream(PackageNumberSet& set) {
  // The estimate has to come first: it waits for queued insertions and keeps the encoder that the
  // next assembleContents uses. Changing the set between the two calls could make the buffer size
  // wrong.
  const uint64_t estimate = set.sizeEstimate();
  std::vector<uint8_t> buffer(estimate);
  {
    // The inner scope ends the writer's life before the same buffer is read.
    ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
    set.assembleContents(writer);
    EXPECT_EQ(writer.length(), estimate);
    writer.close();
  }
  ByteStreamReader reader(buffer.data(), buffer.size(), nullptr, nullptr);
  auto back = Set::makeWithReader(reader);
  EXPECT_EQ(reader.remaining(), 0u);
  return back;
}

// ---- Stored forms, byte for byte ----

struct FormCase {
  const char* name;
  std::vector<uint32_t> members;
  const char* bytes;
};

TEST(PackageNumberSetFormTest, WritesTheSmallerFormByteForByte) {
  // Sizes decide the form. Legacy takes 4 bytes plus 12 per cluster; compact takes 8 plus 8 per
  // tree word. {5, 6, 7, 10} costs 16 either way, so legacy wins, with mask 0x20 + 0x40 + 0x80 +
  // 0x400 = 0x4E0. {1, 2, 3, 200} spans two clusters, 28 bytes against 16. A single member needs
  // no tree word, so 8 bytes beat 16.
  const std::vector<FormCase> cases = {
      {"empty set: legacy count", {}, "00000000"},
      {"one member: compact header", {5}, "10000000 00000005"},
      {"tie between forms: legacy", {5, 6, 7, 10}, "00000001 00000000 00000000000004E0"},
      {"two clusters: compact smaller", {1, 2, 3, 200}, "10000008 00000001 0000000000B28332"},
      {"members below 64", {1, 63}, "00000001 00000000 8000000000000002"},
  };
  for (const auto& c : cases) {
    auto set = PackageNumberSet::make();
    for (uint32_t n : c.members) set->addPackage(n);
    EXPECT_EQ(set->envelopeData(), hexBytes(c.bytes)) << c.name;
    auto back = PackageNumberSet::makeWithEnvelopeData(hexBytes(c.bytes));
    EXPECT_EQ(back->allPackages(), c.members) << c.name;
  }
}

TEST(PackageNumberSetFormTest, ReadsTheCompactFormOfTheWorkedExample) {
  // {5, 6, 7, 10}: digits 2, 1, 0, 0, 2 give the word 167.
  auto set = PackageNumberSet::makeWithEnvelopeData(hexBytes("10000003 00000005 00000000000000A7"));
  EXPECT_EQ(set->allPackages(), (std::vector<uint32_t>{5, 6, 7, 10}));
  // The form a set was read from does not bind the next write: these members tie at 16 bytes, so
  // they would go out as legacy.
  EXPECT_TRUE(set->willUseLegacyEncoding());
  EXPECT_EQ(set->sizeEstimate(), 16u);
  // The empty compact header also reads as an empty set.
  EXPECT_FALSE(PackageNumberSet::makeWithEnvelopeData(hexBytes("10000000 00000000"))->hasContent());
}

TEST(PackageNumberSetFormTest, LongRunsAndManyNodesUseCompactWords) {
  auto run = PackageNumberSet::make();
  run->addPackageRange({100, 1000});
  // The run 100 to 1099 touches 17 clusters, which would take 4 + 17·12 = 208 bytes in legacy
  // form; the compact form needs one tree word, 16 bytes.
  EXPECT_EQ(run->envelopeData(), hexBytes("1000000A 00000064 0000000000006F88"));
  EXPECT_FALSE(run->willUseLegacyEncoding());

  // Every 7th number below 2000: 1286 tree nodes, so 33 words, the last one partial.
  auto sparse = PackageNumberSet::make();
  for (uint32_t n = 1; n < 2000; n += 7) sparse->addPackage(n);
  auto bytes = sparse->envelopeData();
  // 33 words of 8 bytes plus the 8-byte header make 272. Legacy would need 4 + 32·12 = 388 bytes
  // for the 32 clusters up to 1996. The first 32 words hold 1280 digits, which leaves 6 for the
  // last one, and so its value stays below 3^6 = 729.
  ASSERT_EQ(bytes.size(), 272u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 24),
            hexBytes("1000000B 00000001 636C9FEDFE322611 11C343A638B5C96F"));
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 8, bytes.end()), hexBytes("0000000000000238"));
  EXPECT_EQ(sparse->sizeEstimate(), 272u);
  EXPECT_EQ(PackageNumberSet::makeWithEnvelopeData(bytes)->allPackages(), sparse->allPackages());
}

TEST(PackageNumberSetFormTest, RandomSetsRoundTripThroughTheByteStream) {
  std::mt19937 random(42);
  for (int round = 0; round < 16; ++round) {
    std::set<uint32_t> expected;
    auto set = PackageNumberSet::make();
    // The two spreads give dense and sparse sets, and the modulo 3 below mixes both with ranges.
    // Even the largest number plus a range length stays far below the highest member, so no
    // insertion is refused and the std::set remains a true model.
    const uint32_t spread = round % 2 ? 5000 : 40'000'000;
    const int count = int(random() % 2000);
    for (int i = 0; i < count; ++i) {
      uint32_t n = 1 + random() % spread;
      if (round % 3 == 0) {
        const uint32_t length = random() % 100;
        set->addPackageRange({n, length});
        // A length of 0 adds nothing on either side, and overlapping ranges are merged by the
        // std::set, so its size can be compared with packageCount.
        for (uint32_t k = 0; k < length; ++k) expected.insert(n + k);
      } else {
        set->addPackage(n);
        expected.insert(n);
      }
    }
    auto back = throughByteStream<PackageNumberSet>(*set);
    ASSERT_EQ(back->allPackages(), sorted(expected)) << "round " << round;
    EXPECT_TRUE(back->isEqual(*set));
    EXPECT_EQ(back->packageCount(), expected.size());
  }
}

TEST(PackageNumberSetFormTest, ExtremeNumbersRoundTrip) {
  // These members reach the limits of the offsets: from 1 to 0xFFFFFF00 is nearly the full 32-bit
  // span. 0xFFFFFEFF and 0xFFFFFF00 are neighbours in different clusters, bit 63 of one and bit 0
  // of the next, so that run crosses a cluster boundary right at the top.
  for (auto members : std::vector<std::vector<uint32_t>>{{1, 0xFFFFFF00u}, {0xFFFFFF00u}, {1, 2, 0xFFFFFEFFu, 0xFFFFFF00u}}) {
    auto set = PackageNumberSet::make();
    for (uint32_t n : members) set->addPackage(n);
    EXPECT_EQ(PackageNumberSet::makeWithEnvelopeData(set->envelopeData())->allPackages(), members);
  }
}

// ---- Damaged stored forms ----

TEST(PackageNumberSetFormTest, DamagedFormsRaiseDataBad) {
  // Each entry breaks one rule of the form. The count 0x0FFFFFFF is the largest that still means
  // legacy, and must fail on the missing bytes. Base 0xFFFFFF00 is aligned, but bit 1 stands for
  // 0xFFFFFF01, which is reserved. Depth 0x21 is 33, one too many. A word of all ones exceeds 3^40
  // - 1, the largest value 40 base-3 digits can give.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"count beyond the data", "00000002 00000000 0000000000000002"},
      {"huge count", "0FFFFFFF 00000000 0000000000000002"},
      {"truncated cluster", "00000001 00000000 00000000"},
      {"empty mask", "00000001 00000040 0000000000000000"},
      {"unaligned base", "00000001 00000041 0000000000000001"},
      {"number zero", "00000001 00000000 0000000000000001"},
      {"reserved numbers", "00000001 FFFFFF00 0000000000000002"},
      {"unsorted clusters", "00000002 00000080 0000000000000001 00000040 0000000000000001"},
      {"repeated base", "00000002 00000040 0000000000000001 00000040 0000000000000002"},
      {"depth above 32", "10000021 00000005 0000000000000000"},
      {"other control bits", "10000103 00000005 00000000000000A7"},
      {"compact first member zero", "10000003 00000000 00000000000000A7"},
      {"compact single reserved", "10000000 FFFFFFFF"},
      {"missing tree word", "10000003 00000005"},
      {"word beyond 40 digits", "10000003 00000005 FFFFFFFFFFFFFFFF"},
      {"run never closed", "10000002 00000005 0000000000000006"},
      {"edge past the numbers", "10000020 FFFFFF00 0000000000000001"},
      {"trailing bytes", "10000000 00000005 00"},
  };
  for (const auto& [name, hex] : cases) {
    try {
      PackageNumberSet::makeWithEnvelopeData(hexBytes(hex));
      ADD_FAILURE() << name << ": no exception";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Data") << name;
      EXPECT_TRUE(e.hasFlag(".DataBad")) << name << ": " << e.what();
    }
  }
}

TEST(PackageNumberSetFormTest, CompactRunsBeyondWhatClustersCanHoldAreRefused) {
  // A run costs a few digits whatever its length: a set kept as clusters refuses one
  // that would fill billions of numbers, one kept as ranges reads it at no cost.
  auto big = BigPackageSet::make();
  // As clusters this run would need 2^30 / 64 = 16,777,216 records of 16 bytes, 256 MiB, from
  // fewer than 64 stored bytes.
  big->addPackageRange({1, 1u << 30});
  const auto bytes = big->envelopeData();
  ASSERT_LT(bytes.size(), 64u);
  EXPECT_EQ(BigPackageSet::makeWithEnvelopeData(bytes)->packageCount(), uint64_t(1) << 30);
  try {
    PackageNumberSet::makeWithEnvelopeData(bytes);
    ADD_FAILURE() << "no exception";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Data");
    EXPECT_TRUE(e.hasFlag(".DataBad")) << e.what();
  }
  // Sparse members are paid for by their digits and stay readable.
  auto sparse = PackageNumberSet::make();
  // One million odd numbers fill 31,250 clusters, half of each mask, so the limit on long runs
  // must not turn away a set merely for having many members.
  for (uint32_t n = 1; n < 2000000; n += 2) sparse->addPackage(n);
  EXPECT_TRUE(PackageNumberSet::makeWithEnvelopeData(sparse->envelopeData())->isEqual(*sparse));
}

TEST(PackageNumberSetFormTest, MutatedEncodingsGiveASetOrDataException) {
  std::mt19937 random(7);
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 0; i < 6; ++i) {
    auto set = BigPackageSet::make();
    // Lengths grow with i: 0 or 1 in the first pass, up to 301 in the last, so the seeds range
    // from scattered numbers to long merged runs. Braces fix the evaluation order of the two
    // random calls, which keeps the seeds repeatable.
    for (int k = 0; k < 40; ++k) set->addPackageRange({1 + uint32_t(random() % 20000), uint32_t(random() % (i * 60 + 2))});
    seeds.push_back(set->envelopeData());
    auto plain = PackageNumberSet::make();
    set->addAllPackagesToSet(plain.get());
    seeds.push_back(plain->envelopeData());
  }
  seeds.push_back(hexBytes("00000001 00000000 00000000000004E0"));
  seeds.push_back(hexBytes("10000003 00000005 00000000000000A7"));
  int sets = 0, failures = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes = seeds[random() % seeds.size()];
    const int edits = 1 + int(random() % 4);
    // Truncation can leave no bytes at all, and the modulo by the size would then divide by zero,
    // so editing stops there.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      switch (random() % 4) {
        case 0: bytes[random() % bytes.size()] ^= uint8_t(1u << (random() % 8)); break;
        case 1: bytes[random() % bytes.size()] = uint8_t(random()); break;
        case 2: bytes.resize(random() % bytes.size()); break;
        default: bytes.insert(bytes.begin() + ptrdiff_t(random() % bytes.size()), uint8_t(random())); break;
      }
    }
    // The big set decodes any run cheaply; a plain set only takes what stays small, as
    // a valid compact form may stand for billions of numbers.
    try {
      auto big = BigPackageSet::makeWithEnvelopeData(bytes);
      // Whatever the damaged bytes decode to, zero and the reserved numbers must not become
      // members.
      for (uint32_t n : {0u, 0xFFFFFF01u, 0xFFFFFFFFu}) EXPECT_FALSE(big->containsPackage(n));
      // Counted before the plain set is built, so a round whose plain set raises counts in both
      // totals; the two need not add up to 2000.
      ++sets;
      if (big->packageCount() < 2'000'000) {
        auto plain = PackageNumberSet::makeWithEnvelopeData(bytes);
        EXPECT_EQ(plain->packageCount(), big->packageCount());
      }
    } catch (const KLException& e) {
      ++failures;
      ASSERT_EQ(e.name(), "Data") << e.what();
      ASSERT_TRUE(e.hasFlag(".DataBad")) << e.what();
    }
  }
  EXPECT_GT(sets, 0);
  EXPECT_GT(failures, 0);
}

// ---- Members ----

TEST(PackageNumberSetTest, RefusesZeroAndReservedNumbers) {
  auto set = PackageNumberSet::make();
  // isStorableNumber relies on 32-bit wrap: 0xFFFFFF01 + 255 becomes 0 and 0 + 255 stays 255, both
  // below 256, while 1 gives 256 and 0xFFFFFF00 gives 0xFFFFFFFF. The refused 0xFFFFFF01 shares a
  // cluster with the highest member, so the check has to be made per number, not per cluster.
  for (uint32_t n : {0u, 0xFFFFFF01u, 0xFFFFFF08u, 0xFFFFFFFFu}) EXPECT_FALSE(set->addPackage(n)) << n;
  EXPECT_FALSE(set->hasContent());
  EXPECT_TRUE(set->addPackage(0xFFFFFF00u));
  EXPECT_FALSE(set->addPackage(0xFFFFFF00u));
  EXPECT_EQ(set->allPackages(), std::vector<uint32_t>{0xFFFFFF00u});
}

TEST(PackageNumberSetTest, AddRemoveContainAndBounds) {
  auto set = setOf({3, 63, 64, 1000});
  EXPECT_EQ(set->firstPackageNumber(), 3u);
  EXPECT_EQ(set->lastPackageNumber(), 1000u);
  EXPECT_EQ(set->packageCount(), 4u);
  // The clusters are 0 (3 and 63), 64 and 960 (1000 is bit 40).
  EXPECT_EQ(set->recordCount(), 3);
  EXPECT_TRUE(set->containsPackage(63));
  EXPECT_FALSE(set->containsPackage(62));
  EXPECT_TRUE(set->removePackage(64));
  EXPECT_FALSE(set->removePackage(64));
  EXPECT_EQ(set->recordCount(), 2);  // the emptied cluster is gone
  // Zero can stand for "no members" because it is not storable.
  EXPECT_EQ(setOf({})->firstPackageNumber(), 0u);
  EXPECT_EQ(setOf({})->lastPackageNumber(), 0u);
  auto low = setOf({7, 9});
  EXPECT_EQ(low->firstPackageNumber(), 7u);
  EXPECT_EQ(low->lastPackageNumber(), 9u);
}

TEST(PackageNumberSetTest, AddPackageRangeAndClusters) {
  auto set = PackageNumberSet::make();
  EXPECT_FALSE(set->addPackageRange({10, 0}));
  EXPECT_TRUE(set->addPackageRange({60, 10}));
  // 62 to 64 lie within 60 to 69 across both clusters, so no bit changes and the answer is false.
  EXPECT_FALSE(set->addPackageRange({62, 3}));
  EXPECT_EQ(set->packageCount(), 10u);
  EXPECT_EQ(set->recordCount(), 2);
  // The masks go to bases 128, 192 and 256. The zero mask must not create a record, so the count
  // rises from 2 to 4, not 5; bit 63 of the last is 256 + 63 = 319.
  const uint64_t masks[] = {0x1, 0x0, 0x8000000000000000ull};
  set->addClusters(3, masks, 128);
  EXPECT_TRUE(set->containsPackage(128));
  EXPECT_TRUE(set->containsPackage(128 + 128 + 63));
  EXPECT_EQ(set->recordCount(), 4);
  // addCluster and removeCluster leave locking to the caller. The lock is declared after the set,
  // so it is released before the set can be destroyed.
  std::scoped_lock lock(set->fastLock());
  SortedIndexMarker marker;
  EXPECT_FALSE(set->addCluster(0, 512, marker));
  // Only bit 0 is held at 128, so clearing 0x3 changes something once and nothing the second time.
  EXPECT_TRUE(set->removeCluster(0x3, 128, marker));
  EXPECT_FALSE(set->removeCluster(0x3, 128, marker));
}

TEST(PackageNumberSetTest, EnumerationStopsWhereTheBlockSays) {
  auto set = setOf({4, 9});
  std::vector<uint32_t> seen;
  EXPECT_FALSE(set->enumeratePackagesUsingBlock([&](uint32_t n, bool& stop) {
    seen.push_back(n);
    stop = true;
  }));
  EXPECT_EQ(seen, std::vector<uint32_t>{4});
  // Stopping at 9, the last member, still counts as a complete walk, because nothing was left to
  // visit.
  EXPECT_TRUE(set->enumeratePackagesUsingBlock([&](uint32_t n, bool& stop) { stop = (n == 9); }));
  auto enumerator = set->packageEnumerator();
  EXPECT_EQ(enumerator->nextPackage(), 4u);
  enumerator->detachIndex();
  // 9 was still to come, but a detached enumerator answers the end marker instead of reading on.
  EXPECT_EQ(enumerator->nextPackage(), PackageNumberSet::kEndOfPackages);
}

TEST(PackageNumberSetTest, EdgeEnumeratorJoinsAdjoiningClusters) {
  auto set = PackageNumberSet::make();
  set->addPackageRange({100, 28});  // 100 … 127, to the end of its cluster
  set->addPackageRange({128, 5});   // the next cluster goes on: one run
  set->addPackageRange({250, 6});   // 250 … 255 ends its cluster; 256 is not held
  set->addPackage(320);
  std::vector<std::pair<uint64_t, bool>> edges;
  auto enumerator = set->edgeEnumerator();
  // A new enumerator already stands on the first edge, so it is read before nextEdge moves on. A
  // true edge is the first number of a run, a false one the number just past its end: 128 to 132
  // closes at 133.
  edges.emplace_back(enumerator->number(), enumerator->edge());
  while (enumerator->nextEdge()) edges.emplace_back(enumerator->number(), enumerator->edge());
  EXPECT_EQ(edges, (std::vector<std::pair<uint64_t, bool>>{
                       {100, true}, {133, false}, {250, true}, {256, false}, {320, true}, {321, false}}));
  EXPECT_FALSE(PackageNumberSet::make()->edgeEnumerator()->nextEdge());
}

TEST(PackageNumberSetTest, DiagnosticTexts) {
  auto set = setOf({64, 65, 66, 69, 200, 201});
  // Three or more neighbours are written as a span, two are listed singly: 64-66, but 200, 201.
  // The average is 6 members over 2 clusters.
  EXPECT_EQ(set->diagnosticRecordDescriptions(), (std::vector<std::string>{"[64: 64-66, 69]", "[192: 200, 201]"}));
  EXPECT_EQ(set->diagnosticSummary(), "PackageNumberSet(6 pkgs, 2 clusters, avg 3.0)");
  EXPECT_EQ(PackageNumberSet::make()->diagnosticSummary(), "PackageNumberSet(empty)");
}

// ---- Set algebra ----

TEST(PackageNumberSetAlgebraTest, UnionContainsIntersectsAndFilters) {
  auto a = setOf({1, 2, 3, 500});
  auto b = setOf({3, 700});
  EXPECT_TRUE(a->intersectsSet(b.get()));
  // 4 and 501 fall into the same clusters as 3 and 500 but on other bits, so matching bases alone
  // must not count as an intersection.
  EXPECT_FALSE(a->intersectsSet(setOf({4, 501}).get()));
  EXPECT_FALSE(a->intersectsSet(nullptr));
  // Here both sides are one object with one lock, a case that has to be handled when both sets are
  // locked.
  EXPECT_TRUE(a->intersectsSet(a.get()));
  EXPECT_FALSE(setOf({})->intersectsSet(setOf({}).get()));
  EXPECT_TRUE(a->containsSet(setOf({}).get()));
  EXPECT_TRUE(a->containsSet(setOf({2, 500}).get()));
  EXPECT_FALSE(a->containsSet(b.get()));
  a->unionSet(b.get());
  EXPECT_EQ(a->allPackages(), (std::vector<uint32_t>{1, 2, 3, 500, 700}));
  auto odd = a->setOfPackagesPassingTest([](uint32_t n) { return n % 2 == 1; });
  EXPECT_EQ(odd->allPackages(), (std::vector<uint32_t>{1, 3}));
  a->removeAllPackages();
  EXPECT_FALSE(a->hasContent());
}

TEST(PackageNumberSetAlgebraTest, EfficiencyOfPlainSets) {
  auto sparse = PackageNumberSet::make();
  // Each multiple of 64 is a cluster base, so every member costs a whole record; k + 1 avoids the
  // number zero.
  for (uint32_t k = 0; k < 1312; ++k) sparse->addPackage(64 * (k + 1));
  EXPECT_TRUE(sparse->isSetEfficient());  // 1312 clusters are always efficient
  auto full = PackageNumberSet::make();
  // The run fills 2000 clusters completely, yet as ranges it is a single entry.
  full->addPackageRange({64, 64 * 2000});
  EXPECT_FALSE(full->isSetEfficient());
  auto converted = full->efficientSet();
  ASSERT_TRUE(std::dynamic_pointer_cast<BigPackageSet>(converted));
  EXPECT_EQ(converted->packageCount(), full->packageCount());
  EXPECT_EQ(converted->rangeSet()->rangeCount(), 1u);
  // An efficient set is returned itself, not as a copy, so changes through the result reach the
  // original.
  EXPECT_EQ(sparse->efficientSet().get(), sparse.get());
}

TEST(PackageNumberSetTest, InsertionsQueuedFromSeveralThreads) {
  auto set = PackageNumberSet::make();
  DispatchQueue queue = set->serialQueue();
  EXPECT_EQ(set->serialQueue(), queue);
  // rfind with position 0 can only match at the start, so this tests the label's prefix.
  EXPECT_EQ(queue.label().rfind("packagenumberset.insert[", 0), 0u);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The block holds its own shared_ptr to the set, which keeps the set alive until the queue
      // has run it. The numbers of the four threads do not overlap, giving 4 · 500 = 2000.
      for (uint32_t k = 0; k < 500; ++k) queue.async([set, t, k] { set->addPackage(1 + t * 1000 + k); });
    });
  }
  // Joining shows only that the blocks are queued, not that they have run; it must precede the
  // wait below, which covers just what was queued earlier.
  for (auto& thread : threads) thread.join();
  set->sizeEstimate();  // waits for what was queued before it
  EXPECT_EQ(set->packageCount(), 2000u);
}

TEST(PackageNumberSetTest, CopyAndEqualityAndHash) {
  auto a = setOf({5, 77, 900});
  auto b = a->copy();
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  // The change to the copy must not reach a, or the two would still compare equal.
  b->addPackage(6);
  EXPECT_FALSE(a->isEqual(*b));
  EXPECT_FALSE(a->isEqual(*BigPackageSet::make()));
}

}  // namespace
}  // namespace kavrell
