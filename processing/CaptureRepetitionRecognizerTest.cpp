// Repetition recognizer: N from the preference value, which previous forks get a
// recognizer, and the predictions after sequences of appended and new blocks (a table).
#include "processing/CaptureRepetitionRecognizer.h"

#include <gtest/gtest.h>

#include "foundation/ByteOrder.h"
#include "repository/sets/PackageList.h"

namespace kavrell {
namespace {

// Packs each number as four big-endian bytes, so {1, 2} becomes 00 00 00 01 00 00 00 02.
std::shared_ptr<PackageList> listOf(const std::vector<uint32_t>& numbers) {
  std::vector<uint8_t> data(numbers.size() * 4);
  for (size_t i = 0; i < numbers.size(); ++i) storeBigEndian32(data.data() + 4 * i, numbers[i]);
  return PackageList::makeWithCompressedData(std::move(data), PackageList::kRawCompression);
}

TEST(CaptureRepetitionRecognizerTest, LengthFromThePreference) {
  // Covers values beyond both limits and 3, the one value within them that is rounded down.
  const std::pair<int64_t, int> cases[] = {{-3, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 4}, {17, 4}};
  for (const auto& [value, length] : cases) {
    EXPECT_EQ(CaptureRepetitionRecognizer::repetitionLengthForPreference(value), length) << value;
  }
  // The preference may have any value where the test runs, so only the agreement of the two
  // methods is checked.
  EXPECT_EQ(CaptureRepetitionRecognizer::enabled(), CaptureRepetitionRecognizer::minimumRepetitionLength() > 0);
}

TEST(CaptureRepetitionRecognizerTest, OnlyLongEnoughPreviousForksGetOne) {
  using R = CaptureRepetitionRecognizer;
  EXPECT_FALSE(R::repetitionRecognizerForPackageList(std::shared_ptr<const PackageList>(), 2));
  EXPECT_FALSE(R::repetitionRecognizerForPackageList(listOf({1, 2, 3, 4, 5, 6, 7, 8}), 0)) << "turned off";
  EXPECT_FALSE(R::repetitionRecognizerForPackageList(listOf({1, 2, 3, 4}), 2)) << "fewer than N + 3";
  // Five numbers are just enough for N = 2. The bound moves with N: for N = 4, six are too few and
  // seven suffice.
  EXPECT_TRUE(R::repetitionRecognizerForPackageList(listOf({1, 2, 3, 4, 5}), 2));
  EXPECT_FALSE(R::repetitionRecognizerForPackageList(listOf({1, 2, 3, 4, 5, 6}), 4));
  EXPECT_TRUE(R::repetitionRecognizerForPackageList(listOf({1, 2, 3, 4, 5, 6, 7}), 4));
  // A null fork is turned away before the preference is read, so this holds for any N.
  EXPECT_FALSE(R::repetitionRecognizerForPackageList(std::shared_ptr<const ForkDataList>()));
}

// Package numbers are unsigned 32-bit, so -1 in the 64-bit list of appended blocks cannot be
// mistaken for one.
constexpr int64_t kNewBlock = -1;  // a block stored new (noPattern)

TEST(CaptureRepetitionRecognizerTest, PredictsTheNextBlockAfterNConsecutiveOnes) {
  // The pair 11, 12 occurs twice, followed first by 13 and later by 20. A fresh search for it
  // stops at the first place; 20 is predicted only when the recognizer is already following the
  // list from 16, 11.
  const std::vector<uint32_t> previous = {10, 11, 12, 13, 14, 15, 16, 11, 12, 20};
  struct Case {
    const char* what;
    int n;
    std::vector<int64_t> appended;
    uint32_t candidate;
    bool predicted;
  };
  const std::vector<Case> cases = {
      {"nothing appended yet", 2, {}, 10, false},
      {"one block is not enough for N = 2", 2, {11}, 12, false},
      {"two consecutive blocks", 2, {11, 12}, 13, true},
      {"only the next block is predicted", 2, {11, 12}, 14, false},
      {"the pattern goes on", 2, {11, 12, 13, 14}, 15, true},
      {"blocks out of order", 2, {12, 11}, 12, false},
      {"blocks not in the previous version", 2, {11, 99}, 12, false},
      {"a new block resets", 2, {11, 12, kNewBlock, 13}, 14, false},
      {"N blocks again after a reset", 2, {11, 12, kNewBlock, 13, 14}, 15, true},
      {"a broken pattern is searched again", 2, {11, 12, 13, 16, 11}, 12, true},
      {"the second place of a pair", 2, {16, 11, 12}, 20, true},
      {"the list's end predicts nothing", 2, {12, 20}, 0, false},
      {"N = 1", 1, {14}, 15, true},
      {"N = 1 after a reset", 1, {14, kNewBlock}, 15, false},
      {"N = 4 needs four", 4, {11, 12, 13}, 14, false},
      {"N = 4", 4, {11, 12, 13, 14}, 15, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own recognizer, so no history or list position carries over from the case
    // before.
    auto recognizer = CaptureRepetitionRecognizer::repetitionRecognizerForPackageList(listOf(previous), c.n);
    ASSERT_TRUE(recognizer);
    for (int64_t block : c.appended) {
      if (block == kNewBlock) {
        recognizer->noPattern();
      } else {
        // The capture asks about candidates before it appends each block.
        recognizer->repetitiousHashEntry(0, static_cast<uint32_t>(block));
        // Appending without the question above would leave no prediction to compare with and so
        // end the pattern. After 16, 11, 12 the next search would then look for 11, 12 from the
        // start and predict 13 instead of 20.
        recognizer->nextPackage(static_cast<uint32_t>(block));
      }
    }
    // The checksum can be any number, because the recognizer ignores it and compares only the
    // package number.
    EXPECT_EQ(recognizer->repetitiousHashEntry(0x1234, c.candidate), c.predicted);
    // Asking again (another candidate of the same block) answers the same.
    EXPECT_EQ(recognizer->repetitiousHashEntry(0x1234, c.candidate), c.predicted);
  }
}

}  // namespace
}  // namespace kavrell
