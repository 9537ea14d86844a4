/*
 * Checks the erasure coders by running them on real stripes of random bytes and comparing the
 * buffers afterwards. Each case builds a stripe, whose constructor picks the coder for its
 * configuration and points it at the stripe's own memory. Most then follow one path: generate the
 * codes, keep copies, damage or mark blocks, restore or verify, and compare with the copies.
 * Expected code bytes come from direct calls to the Jerasure library, so encoding is judged
 * against something other than the coder itself. The remaining cases cover the choice of coder,
 * the erasure list, copies, and the configurations and indexes that must be refused.
 */
#include "repository/io/ErasureCoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "foundation/KLException.h"

#include <jerasure/galois.h>
#include <jerasure/reed_sol.h>

#include <jerasure.h>

namespace kavrell {
namespace {

// One stripe's memory: k data blocks and m code blocks, the coder pointed at them.
struct Stripe {
  // The seed is fixed, so a failing stripe has the same bytes on the next run. The coder keeps raw
  // pointers into the block vectors: tests may overwrite blocks in place but must not resize them.
  // A copied stripe would share the coder, which would still point at the first stripe's blocks.
  explicit Stripe(const CorrectionConfiguration& conf, uint32_t seed = 1)
      : conf(conf), coder(CorrectionCoder::bestCoderForConfiguration(conf)) {
    data.resize(conf.deviceCount, std::vector<uint8_t>(conf.blockSize));
    codes.resize(conf.codeCount, std::vector<uint8_t>(conf.blockSize));
    std::mt19937 random(seed);
    for (auto& block : data) std::generate(block.begin(), block.end(), [&] { return uint8_t(random()); });
    for (uint32_t j = 0; j < conf.deviceCount; ++j) coder->setBufferForDevice(data[j].data(), j);
    for (uint32_t i = 0; i < conf.codeCount; ++i) coder->setBufferForCode(codes[i].data(), i);
  }
  // Uses the coder's erasure numbering, data first and then codes: with k = 32, index 3 is data[3]
  // and index 33 is codes[1].
  std::vector<uint8_t>& block(uint32_t index) { return index < conf.deviceCount ? data[index] : codes[index - conf.deviceCount]; }

  CorrectionConfiguration conf;
  CorrectionCoderRef coder;
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::vector<uint8_t>> codes;
};

// The code bytes as the row-by-row bit-matrix product (or the two-code encoder) makes
// them: every code file already written holds these bytes.
std::vector<std::vector<uint8_t>> referenceCodes(Stripe& stripe) {
  const int k = int(stripe.conf.deviceCount), m = int(stripe.conf.codeCount), w = int(stripe.conf.wordSize);
  const int size = int(stripe.conf.blockSize);
  std::vector<std::vector<uint8_t>> codes(size_t(m), std::vector<uint8_t>(static_cast<size_t>(size)));
  std::vector<char*> dataPointers, codePointers;
  for (auto& block : stripe.data) dataPointers.push_back(reinterpret_cast<char*>(block.data()));
  for (auto& block : codes) codePointers.push_back(reinterpret_cast<char*>(block.data()));
  if (stripe.coder->coderClass() == CorrectionCoderClass::AnvinCRS) {
    reed_sol_r6_encode(k, w, dataPointers.data(), codePointers.data(), size);
    return codes;
  }
  std::vector<int> matrix(size_t(k) * size_t(m));
  for (int i = 0; i < m; ++i) {
    // Cauchy element 1 / (i xor (m + j)). Since i is below m and m + j is not, the two differ and
    // the divisor is never zero. With m = 3, row 2 and column 0 give 2 xor 3 = 1, so the element
    // is 1.
    for (int j = 0; j < k; ++j) matrix[size_t(i) * k + j] = galois_single_divide(1, i ^ (m + j), w);
  }
  int* bitmatrix = jerasure_matrix_to_bitmatrix(k, m, w, matrix.data());
  // The packet size must match the coder's blockSize / w, for example 8192 / 8 = 1024 bytes,
  // because a different split gives different code bytes for the same matrix.
  jerasure_bitmatrix_encode(k, m, w, bitmatrix, dataPointers.data(), codePointers.data(), size, size / w);
  // Jerasure allocates the bit matrix with malloc and leaves it to the caller to release.
  std::free(bitmatrix);
  return codes;
}

TEST(ErasureCoderTest, CodeBytesAreThoseOfTheBitMatrixProduct) {
  // Level 4 takes the two-code branch of referenceCodes and the others take the Cauchy branch, so
  // both encoders are compared.
  for (int64_t level : {1, 4, 5, 16, 32}) {
    SCOPED_TRACE("level " + std::to_string(level));
    Stripe stripe(*CorrectionConfigurationForLevel(0, level), uint32_t(100 + level));
    stripe.coder->generateCodeBlocks();
    EXPECT_TRUE(stripe.codes == referenceCodes(stripe));
  }
}

TEST(ErasureCoderTest, TwoCodeCoderServesExactlyTheLevelsWithTwoCodes) {
  for (int64_t level = 1; level <= 32; ++level) {
    auto conf = *CorrectionConfigurationForLevel(0, level);
    bool twoCode = level == 2 || level == 4 || level == 8;
    EXPECT_EQ(CorrectionCoder::bestClassForConfiguration(conf),
              twoCode ? CorrectionCoderClass::AnvinCRS : CorrectionCoderClass::CauchyReedSolomon)
        << "level " << level;
    EXPECT_EQ(CorrectionCoder::bestCoderForConfiguration(conf)->coderClass(),
              CorrectionCoder::bestClassForConfiguration(conf));
  }
}

TEST(ErasureCoderTest, AnyMLostBlocksAreRebuiltExactlyAtEveryLevel) {
  // One generator runs through all the levels, so the blocks lost at a level depend on the
  // shuffles before it; changing the range of levels changes later patterns.
  std::mt19937 random(7);
  for (int64_t level = 1; level <= 32; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    Stripe stripe(*CorrectionConfigurationForLevel(0, level), uint32_t(level));
    stripe.coder->generateCodeBlocks();
    ASSERT_TRUE(stripe.coder->verifyCodeBlocks());
    auto original = stripe.data;
    auto originalCodes = stripe.codes;

    // Lose m blocks chosen at random among data and code blocks, and scribble over them.
    uint32_t total = stripe.conf.deviceCount + stripe.conf.codeCount;
    std::vector<uint32_t> order(total);
    for (uint32_t i = 0; i < total; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    for (uint32_t n = 0; n < stripe.conf.codeCount; ++n) {
      uint32_t index = order[n];
      // The lost blocks still hold correct bytes after encoding. Without the scribble, a restore
      // that skipped a marked block would pass.
      std::fill(stripe.block(index).begin(), stripe.block(index).end(), uint8_t(0xA5));
      if (index < stripe.conf.deviceCount) {
        stripe.coder->eraseDevice(index);
      } else {
        stripe.coder->eraseCodeBlock(index - stripe.conf.deviceCount);
      }
    }
    EXPECT_EQ(stripe.coder->erasureCount(), stripe.conf.codeCount);
    stripe.coder->restoreData();
    EXPECT_EQ(stripe.coder->erasureCount(), 0u);
    // Whole stripes are compared, so damage to a surviving block fails the test as well as a wrong
    // rebuild.
    EXPECT_TRUE(stripe.data == original);
    EXPECT_TRUE(stripe.codes == originalCodes);
  }
}

// With two data blocks gone, neither P nor Q is enough alone: the two unknowns at each position
// need both codes.
TEST(ErasureCoderTest, TwoLostDataBlocksAtSixteenPlusTwo) {
  Stripe stripe({16, 2, 8192, 8});
  stripe.coder->generateCodeBlocks();
  auto original = stripe.data;
  std::fill(stripe.data[4].begin(), stripe.data[4].end(), 0);
  std::fill(stripe.data[11].begin(), stripe.data[11].end(), 0);
  stripe.coder->eraseDevice(4);
  stripe.coder->eraseDevice(11);
  stripe.coder->restoreData();
  EXPECT_TRUE(stripe.data == original);
}

TEST(ErasureCoderTest, ParityOfTheTwoCodeCoderIsTheXorOfTheData) {
  Stripe stripe({16, 2, 8192, 8});
  stripe.coder->generateCodeBlocks();
  std::vector<uint8_t> parity(8192, 0);
  for (const auto& block : stripe.data) {
    for (size_t b = 0; b < parity.size(); ++b) parity[b] ^= block[b];
  }
  EXPECT_TRUE(stripe.codes[0] == parity);
}

TEST(ErasureCoderTest, VerificationFindsAFlippedByteAndLeavesTheStoredCodes) {
  for (int64_t level : {1, 2, 5}) {
    SCOPED_TRACE("level " + std::to_string(level));
    Stripe stripe(*CorrectionConfigurationForLevel(0, level));
    stripe.coder->generateCodeBlocks();
    auto stored = stripe.codes;
    EXPECT_TRUE(stripe.coder->verifyCodeBlocks());
    // One bit of the data changes while the codes stay as stored, so the regenerated codes can no
    // longer match them.
    stripe.data[3][100] ^= 0x01;
    EXPECT_FALSE(stripe.coder->verifyCodeBlocks());
    EXPECT_TRUE(stripe.codes == stored);
    // Verification generates into scratch buffers, so the coder must point at the stripe's own
    // code blocks again afterwards; otherwise the next generateCodeBlocks would write elsewhere.
    for (uint32_t i = 0; i < stripe.conf.codeCount; ++i) EXPECT_EQ(stripe.coder->bufferForCode(i), stripe.codes[i].data());
  }
}

TEST(ErasureCoderTest, ErasureListIsAscendingEndsWithMinusOneAndResets) {
  Stripe stripe(*CorrectionConfigurationForLevel(0, 3));  // k = 32, m = 3
  // Marked out of order on purpose: code block 1 has index 32 + 1 = 33 and must still come after
  // data block 3.
  stripe.coder->eraseCodeBlock(1);
  stripe.coder->eraseDevice(3);
  stripe.coder->eraseDevice(3);  // a second mark of the same block counts once
  EXPECT_EQ(stripe.coder->erasureCount(), 2u);
  EXPECT_EQ(stripe.coder->newErasureList(), (std::vector<int>{3, 33, -1}));
  EXPECT_EQ(stripe.coder->erasureCount(), 0u);
  EXPECT_EQ(stripe.coder->newErasureList(), (std::vector<int>{-1}));
}

TEST(ErasureCoderTest, MoreLossThanCodesIsOvererasureAndTouchesNothing) {
  for (int64_t level : {1, 2}) {
    SCOPED_TRACE("level " + std::to_string(level));
    Stripe stripe(*CorrectionConfigurationForLevel(0, level));
    stripe.coder->generateCodeBlocks();
    // The bound is inclusive, which marks m + 1 blocks: two at level 1 and three at level 2, one
    // more than the code can rebuild.
    for (uint32_t j = 0; j <= stripe.conf.codeCount; ++j) {
      std::fill(stripe.data[j].begin(), stripe.data[j].end(), uint8_t(0xEE));
      stripe.coder->eraseDevice(j);
    }
    // Taken after the scribbling, so the comparison below shows that even the marked blocks keep
    // their 0xEE bytes when the restore is refused.
    auto before = stripe.data;
    auto codesBefore = stripe.codes;
    try {
      stripe.coder->restoreData();
      FAIL() << "restored more blocks than the code holds";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "IO");
      EXPECT_EQ(e.reason(), "too much lost data");
      EXPECT_TRUE(e.hasFlag(".overerasure"));
      EXPECT_EQ(e.details().at("lost").intValue(), int64_t(stripe.conf.codeCount + 1));
      EXPECT_EQ(e.details().at("correctionCodes").intValue(), int64_t(stripe.conf.codeCount));
    }
    EXPECT_TRUE(stripe.data == before);
    EXPECT_TRUE(stripe.codes == codesBefore);
  }
}

TEST(ErasureCoderTest, CopyHasTheConfigurationButNoBuffersOrErasures) {
  for (int64_t level : {1, 4}) {
    Stripe stripe(*CorrectionConfigurationForLevel(0, level));
    // Gives the original a mark, without which the zero erasure count of the copy would prove
    // nothing.
    stripe.coder->eraseDevice(0);
    auto copy = stripe.coder->copy();
    EXPECT_EQ(copy->coderClass(), stripe.coder->coderClass());
    EXPECT_TRUE(copy->conf().sameAs(stripe.conf));
    EXPECT_EQ(copy->erasureCount(), 0u);
    for (uint32_t j = 0; j < copy->deviceCount(); ++j) EXPECT_EQ(copy->bufferForDevice(j), nullptr);
    for (uint32_t i = 0; i < copy->codeCount(); ++i) EXPECT_EQ(copy->bufferForCode(i), nullptr);
  }
}

TEST(ErasureCoderTest, UnusableConfigurationsAreRefused) {
  // A block that does not split into w packets of whole words, no data blocks, or more
  // blocks than GF(2^8) has elements: the library would read out of bounds.
  for (CorrectionConfiguration conf : {CorrectionConfiguration{32, 1, 4000, 8}, CorrectionConfiguration{0, 1, 4096, 8},
                                       CorrectionConfiguration{250, 7, 4096, 8}, CorrectionConfiguration{8, 3, 4096, 4}}) {
    EXPECT_THROW(CorrectionCoder::bestCoderForConfiguration(conf), KLException);
  }
  Stripe stripe(*CorrectionConfigurationForLevel(0, 1));
  // One past the end in both ranges: level 1 has data blocks 0 to 31 and the single code block 0.
  EXPECT_THROW(stripe.coder->eraseDevice(32), KLException);
  EXPECT_THROW(stripe.coder->eraseCodeBlock(1), KLException);
}

}  // namespace
}  // namespace kavrell
