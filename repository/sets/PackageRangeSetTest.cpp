/*
 * Checks the range set through its public calls: single changes from a table, a long random run
 * against a std::set of plain numbers, queries with enumeration, and the stored form with valid
 * and damaged bytes. Helpers build sets with addRange and turn hex text into bytes. Since
 * allRanges() returns the runs as held, the comparisons also see ranges that were left unmerged.
 */
#include "repository/sets/PackageRangeSet.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "foundation/KLException.h"
#include "repository/sets/PackageRangeEnumerator.h"

namespace kavrell {
namespace {

using Ranges = std::vector<PackageRange>;

// Builds the set through addRange, so ranges given here would be merged if they touched; the
// tables therefore list starting ranges with gaps between them.
std::shared_ptr<PackageRangeSet> rangesOf(const Ranges& ranges) {
  auto set = PackageRangeSet::make();
  for (const auto& r : ranges) set->addRange(r);
  return set;
}

// Reads two digits per byte and skips spaces between bytes, so the spacing is only for the reader.
// The extra ++i steps over the second digit.
std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] == ' ') continue;
    bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    ++i;
  }
  return bytes;
}

// One change and its result: add selects addRange or removeRange, and answer is the expected
// return value, true when the set of numbers changed.
struct ChangeCase {
  const char* name;
  Ranges before;
  bool add;
  PackageRange change;
  bool answer;
  Ranges after;
};

TEST(PackageRangeSetTest, AddAndRemoveKeepRangesDisjoint) {
  const std::vector<ChangeCase> cases = {
      {"fill the gap", {{0, 10}, {20, 10}}, true, {10, 10}, true, {{0, 30}}},
      {"inside an existing range", {{0, 10}}, true, {2, 5}, false, {{0, 10}}},
      {"same start, longer", {{0, 10}}, true, {0, 15}, true, {{0, 15}}},
      {"touching the end", {{0, 10}}, true, {10, 5}, true, {{0, 15}}},
      {"touching the start", {{10, 10}}, true, {5, 5}, true, {{5, 15}}},
      {"over several", {{10, 2}, {20, 2}, {30, 2}, {50, 1}}, true, {5, 40}, true, {{5, 40}, {50, 1}}},
      {"same start spanning the next", {{0, 10}, {12, 10}}, true, {0, 40}, true, {{0, 40}}},
      {"apart", {{0, 10}}, true, {20, 1}, true, {{0, 10}, {20, 1}}},
      {"empty range", {{0, 10}}, true, {20, 0}, false, {{0, 10}}},
      {"split", {{0, 10}}, false, {5, 2}, true, {{0, 5}, {7, 3}}},
      {"remove whole", {{0, 10}}, false, {0, 10}, true, {}},
      {"remove over two", {{0, 10}, {20, 10}}, false, {5, 20}, true, {{0, 5}, {25, 5}}},
      {"remove nothing held", {{0, 10}}, false, {10, 5}, false, {{0, 10}}},
      {"remove the head", {{4, 10}}, false, {0, 6}, true, {{6, 8}}},
  };
  // The return value and the ranges are checked separately, because a change could store the right
  // runs and still report wrongly.
  for (const auto& c : cases) {
    auto set = rangesOf(c.before);
    const bool answer = c.add ? set->addRange(c.change) : set->removeRange(c.change);
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(set->allRanges(), c.after) << c.name;
  }
}

TEST(PackageRangeSetTest, RandomChangesMatchAPlainSet) {
  // The fixed seed makes a failure repeatable. Starts below 5000 and lengths below 40 make
  // overlaps frequent, about two thirds of the steps are adds, and length 0 occurs too.
  std::mt19937 random(3);
  auto set = PackageRangeSet::make();
  std::set<uint32_t> expected;
  for (int i = 0; i < 3000; ++i) {
    const PackageRange r{uint32_t(random() % 5000), uint32_t(random() % 40)};
    if (random() % 3) {
      bool changed = false;
      // The plain set reports a change if at least one number was new, which is what addRange must
      // answer for the whole run.
      for (uint32_t k = 0; k < r.length; ++k) changed |= expected.insert(r.package + k).second;
      ASSERT_EQ(set->addRange(r), changed);
    } else {
      bool changed = false;
      for (uint32_t k = 0; k < r.length; ++k) changed |= expected.erase(r.package + k) > 0;
      ASSERT_EQ(set->removeRange(r), changed);
    }
  }
  std::set<uint32_t> held;
  uint64_t previousEnd = 0;
  bool first = true;
  for (const auto& r : set->allRanges()) {
    ASSERT_GT(r.length, 0u);
    if (!first) {
      ASSERT_GT(uint64_t(r.package), previousEnd);  // neither overlapping nor touching
    }
    first = false;
    previousEnd = r.end();
    for (uint32_t k = 0; k < r.length; ++k) held.insert(r.package + k);
  }
  EXPECT_EQ(held, expected);
  EXPECT_EQ(set->packageCount(), expected.size());
  // The highest number that can be held is 4999 + 38 = 5037, so the probes up to 5100 also cover
  // numbers beyond the last range.
  for (uint32_t n = 0; n < 5100; n += 13) EXPECT_EQ(set->containsPackage(n), expected.count(n) == 1) << n;
  // Equality compares the lengths as well as the starts, so the round trip must restore both.
  auto back = PackageRangeSet::makeWithEnvelopeData(set->envelopeData());
  EXPECT_TRUE(back->isEqual(*set));
}

TEST(PackageRangeSetTest, QuestionsAndEnumeration) {
  auto set = rangesOf({{0, 5}, {128, 64}});
  EXPECT_EQ(set->firstPackageNumber(), 0u);
  EXPECT_EQ(set->lastPackageNumber(), 191u);
  EXPECT_EQ(rangesOf({{0, 5}})->lastPackageNumber(), 4u);
  EXPECT_EQ(PackageRangeSet::make()->lastPackageNumber(), 0u);
  // A hit in the middle and a hit on the start take different paths in the search. 5 is one past
  // the end of {0, 5} and must miss.
  EXPECT_EQ(set->rangeContainingPackage(130), (PackageRange{128, 64}.value()));
  EXPECT_EQ(set->rangeContainingPackage(0), (PackageRange{0, 5}.value()));
  EXPECT_EQ(set->rangeContainingPackage(5), 0u);
  auto enumerator = set->rangeEnumerator();
  EXPECT_EQ(enumerator->nextRange(), (PackageRange{0, 5}));
  EXPECT_EQ(enumerator->nextRange(), (PackageRange{128, 64}));
  EXPECT_EQ(enumerator->nextRange().package, 0xFFFFFFFFu);
  // Each text is first number, length and last number: {128, 64} ends at 191. The average below is
  // 69 / 2 = 34.5.
  EXPECT_EQ(set->diagnosticRecordDescriptions(), (std::vector<std::string>{"{0,5/4}", "{128,64/191}"}));
  EXPECT_EQ(set->diagnosticSummary(), "PackageRangeSet(69 pkgs, 2 ranges, avg 34.5)");
  EXPECT_EQ(PackageRangeSet::make()->diagnosticSummary(), "PackageRangeSet(empty)");
}

TEST(PackageRangeSetTest, RecordFormByteForByte) {
  auto set = rangesOf({{128, 64}, {1000, 3}});
  EXPECT_EQ(set->envelopeData(), hexBytes("00000002 00000080 00000040 000003E8 00000003"));
  // Four bytes of count plus two ranges of 8 bytes give 20, the exact length of the bytes above.
  EXPECT_EQ(set->sizeEstimate(), 20u);
  EXPECT_EQ(PackageRangeSet::make()->envelopeData(), hexBytes("00000000"));
  auto back = PackageRangeSet::makeWithEnvelopeData(hexBytes("00000002 00000080 00000040 000003E8 00000003"));
  EXPECT_EQ(back->allRanges(), (Ranges{{128, 64}, {1000, 3}}));
  // Touching stored ranges read as one run.
  EXPECT_EQ(PackageRangeSet::makeWithEnvelopeData(hexBytes("00000002 00000000 00000002 00000002 00000003"))->allRanges(),
            (Ranges{{0, 5}}));
}

TEST(PackageRangeSetTest, DamagedRecordFormsRaiseDataBad) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"count beyond the data", "00000002 00000080 00000040"},
      {"huge count", "FFFFFFFF 00000080 00000040"},
      {"zero length", "00000001 00000080 00000000"},
      {"overlapping", "00000002 00000080 00000040 00000090 00000001"},
      {"unsorted", "00000002 00000100 00000001 00000080 00000001"},
      {"past the number space", "00000001 FFFFFFF0 00000020"},
      {"truncated", "00000001 000000"},
      {"trailing bytes", "00000000 00"},
  };
  // The truncated form fails the count test, as one range needs 8 bytes and 3 remain. The form
  // with a trailing byte reads as an empty set and is refused only by makeWithEnvelopeData.
  for (const auto& [name, hex] : cases) {
    try {
      PackageRangeSet::makeWithEnvelopeData(hexBytes(hex));
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << name;
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Data") << name;
      EXPECT_TRUE(e.hasFlag(".DataBad")) << name;
    }
  }
}

}  // namespace
}  // namespace kavrell
