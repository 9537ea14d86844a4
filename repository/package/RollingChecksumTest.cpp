/*
 * Tests the 64-bit rolling checksum by reaching the same value along different routes. The slow
 * reference definitionChecksum follows the formula byte by byte and is itself pinned to literal
 * checksums, so the rolling, extending and batch tests can lean on it. The vector forms are
 * compared with the portable form from identical starting sums, then over longer runs with the
 * reference or with single steps. Sums wrap modulo 2^32 throughout, and input bytes come from
 * fixed seeds, so a failure repeats with the same data.
 */
#include "repository/package/RollingChecksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace kavrell {
namespace {

// The checksum straight from its definition, for comparison.
uint64_t definitionChecksum(const uint8_t* bytes, size_t length) {
  // Adding the running lo after each byte gives hi its weights: the first byte is counted `length`
  // times and the last once. For keys a and b, lo ends as a + b and hi as 2a + b. An empty input
  // yields 0 without touching the pointer.
  uint32_t lo = 0;
  uint32_t hi = 0;
  for (size_t i = 0; i < length; ++i) {
    lo += kRollingChecksumTable[bytes[i]];
    hi += lo;
  }
  return (uint64_t(hi) << 32) | lo;
}

// The standard fixes the output sequence of std::mt19937 for a given seed, so each seed names the
// same bytes on every platform. Only the low 8 bits of each draw are kept.
std::vector<uint8_t> randomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(length);
  for (auto& byte : bytes) byte = uint8_t(generator());
  return bytes;
}

TEST(RollingChecksumTest, KeyTableIsFixedAndDistinct) {
  EXPECT_EQ(kRollingChecksumTable[0], 0x51D65C0Fu);
  EXPECT_EQ(kRollingChecksumTable[1], 0x083CD94Bu);
  EXPECT_EQ(kRollingChecksumTable[2], 0x77F73DD8u);
  EXPECT_EQ(kRollingChecksumTable[3], 0xA0187D36u);
  EXPECT_EQ(kRollingChecksumTable[4], 0x29803D07u);
  // Stored checksums depend on every value: the last one pins the rest of the table.
  EXPECT_EQ(kRollingChecksumTable[255], 0x0F3BD317u);
  // A set drops duplicates, so 256 entries left means no two byte values share a key. With a
  // shared key, exchanging one of those bytes for the other would leave a block's checksum
  // unchanged.
  std::set<uint32_t> values(kRollingChecksumTable.begin(), kRollingChecksumTable.end());
  EXPECT_EQ(values.size(), 256u);
}

TEST(RollingChecksumTest, KnownBlockChecksums) {
  std::vector<uint8_t> everyByte(256);
  for (int i = 0; i < 256; ++i) everyByte[i] = uint8_t(i);
  const std::string text = "Kavrell keeps every block";
  std::vector<uint8_t> block(32768);
  // 251 is prime, so the pattern runs through all the values 0 to 250 before repeating every 251
  // bytes, and its period never lines up with a power-of-two vector width.
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t((i * 7) % 251);
  const uint8_t zero = 0;
  const uint8_t high = 0xFF;

  // The expected values are literals, not computed, so a change that altered the table and the
  // code together would still show. In the one-byte cases both halves are equal, because hi has
  // summed lo exactly once. The first case requires a null pointer with length 0 to be accepted
  // and to give 0.
  struct Case {
    const uint8_t* bytes;
    size_t length;
    uint64_t expected;
  } cases[] = {
      {nullptr, 0, 0},
      {&zero, 1, 0x51D65C0F51D65C0Full},
      {&high, 1, 0x0F3BD3170F3BD317ull},
      {everyByte.data(), everyByte.size(), 0xA3629BE724142B7Dull},
      {reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0xBD07B50584E29855ull},
      {block.data(), block.size(), 0x01BE6A10BCBE5699ull},
  };
  for (const Case& c : cases) {
    RollingChecksum checksum;
    EXPECT_EQ(checksum.calculate(c.bytes, c.length), c.expected) << "length " << c.length;
    EXPECT_EQ(checksum.checksum(), c.expected);
    EXPECT_EQ(checksum.blockLength(), c.length);
    // Ties the reference function to the same literals; the later tests that compare against it
    // rest on this check.
    EXPECT_EQ(definitionChecksum(c.bytes, c.length), c.expected);
  }
}

TEST(RollingChecksumTest, OneZeroByteAndItsClosedForm) {
  const uint8_t zero = 0;
  RollingChecksum computed;
  computed.calculate(&zero, 1);
  EXPECT_EQ(computed.lo(), 0x51D65C0Fu);
  EXPECT_EQ(computed.hi(), 0x51D65C0Fu);
  RollingChecksum closed;
  EXPECT_EQ(closed.calculateZerosOfLength(1), 0x51D65C0F51D65C0Full);
  // The same object held length 1 just before, so this also shows that the closed form replaces
  // the earlier window instead of adding to it.
  EXPECT_EQ(closed.calculateZerosOfLength(0), 0u);
  EXPECT_EQ(closed.blockLength(), 0u);
}

TEST(RollingChecksumTest, ClosedFormZerosEqualsComputingOverZeros) {
  // 92682 is the first length whose n(n+1)/2 passes 2^32.
  const std::vector<uint8_t> zeros(200000, 0);
  // For zeros, hi is the zero byte's key times n(n+1)/2. At 92681 that factor is 4294930221, just
  // below 2^32 = 4294967296; at 92682 it is 4295022903 and wraps. The lengths around 16 sit on
  // either side of a small vector block.
  for (uint64_t n : {1ull, 2ull, 15ull, 16ull, 17ull, 4096ull, 65536ull, 92681ull, 92682ull, 92683ull, 200000ull}) {
    RollingChecksum computed;
    RollingChecksum closed;
    EXPECT_EQ(closed.calculateZerosOfLength(n), computed.calculate(zeros.data(), n)) << n;
    EXPECT_EQ(closed.blockLength(), n);
  }
}

TEST(RollingChecksumTest, ClosedFormZerosForHugeLengths) {
  // Lengths of 2^32 and more: compared with exact 128-bit arithmetic.
  for (uint64_t n : {0xFFFFFFFFull, 0x100000000ull, 0x100000001ull, 0x2540BE3FFull, ~0ull}) {
    // Widening n before adding 1 keeps ~0ull from wrapping to 0, and the product still fits in 128
    // bits. Halving must come before the cut to 32 bits, or the top bit of the result would be
    // lost. For n = 2^32 the triangle is 2^63 + 2^31, which leaves 2^31; the key is odd, so hi is
    // 0x80000000 while lo is 0.
    const unsigned __int128 triangle = (unsigned __int128)n * ((unsigned __int128)n + 1) / 2;
    const uint32_t lo = uint32_t(kRollingChecksumTable[0] * uint64_t(uint32_t(n)));
    const uint32_t hi = uint32_t(kRollingChecksumTable[0] * uint64_t(uint32_t(triangle)));
    RollingChecksum closed;
    EXPECT_EQ(closed.calculateZerosOfLength(n), (uint64_t(hi) << 32) | lo) << n;
  }
}

TEST(RollingChecksumTest, RollingEqualsRecomputingOverASlidingWindow) {
  const std::vector<uint8_t> bytes = randomBytes(3000, 7);
  for (size_t window : {1u, 15u, 16u, 17u, 1000u}) {
    RollingChecksum rolling;
    rolling.calculate(bytes.data(), window);
    RollingByteArrayChecksum array(bytes.data(), window);
    // Step `start` drops bytes[start - 1] and takes in bytes[start + window - 1], so the bound
    // lets the last step read the final byte and no further. Rolled sums build on the previous
    // ones and would carry an error onward, hence ASSERT, which stops at the first bad step.
    for (size_t start = 1; start + window <= bytes.size(); ++start) {
      const uint64_t expected = definitionChecksum(bytes.data() + start, window);
      ASSERT_EQ(rolling.rollAddingByte(bytes[start + window - 1], bytes[start - 1]), expected)
          << "window " << window << " start " << start;
      ASSERT_EQ(array.roll(), expected) << "window " << window << " start " << start;
      ASSERT_EQ(array.data(), bytes.data() + start);
    }
    EXPECT_EQ(rolling.blockLength(), window);
  }
}

TEST(RollingChecksumTest, ExtendingEqualsCalculatingTheWhole) {
  const std::vector<uint8_t> bytes = randomBytes(5000, 11);
  // A first length of 0 extends an empty window, and a second length of 0 must leave the sums as
  // they were. The longest pair, 2048 + 2900 = 4948, stays inside the 5000 bytes.
  for (size_t first : {0u, 1u, 16u, 33u, 2048u}) {
    for (size_t more : {0u, 1u, 15u, 16u, 100u, 2900u}) {
      RollingChecksum extended;
      extended.calculate(bytes.data(), first);
      extended.extend(bytes.data() + first, more);
      EXPECT_EQ(extended.checksum(), definitionChecksum(bytes.data(), first + more)) << first << "+" << more;
      EXPECT_EQ(extended.blockLength(), first + more);

      RollingByteArrayChecksum array;
      array.setData(bytes.data(), first);
      // No pointer is passed here: extendLength finds the new bytes at data() plus the current
      // blockLength(), so this fails if setData leaves either of them wrong.
      EXPECT_EQ(array.extendLength(more), extended.checksum());
    }
  }
}

TEST(RollingChecksumTest, VirtualCalculateBindsTheArray) {
  const std::vector<uint8_t> bytes = randomBytes(64, 3);
  RollingByteArrayChecksum array;
  RollingChecksum& base = array;
  // The call goes through the base reference and must still reach the override that stores the
  // array pointer. Without it data() would stay null and the roll() below would have nothing to
  // read. That roll drops byte 10 and takes in byte 30.
  base.calculate(bytes.data() + 10, 20);
  EXPECT_EQ(array.data(), bytes.data() + 10);
  EXPECT_EQ(array.roll(), definitionChecksum(bytes.data() + 11, 20));
}

TEST(RollingChecksumTest, EveryFormAgreesWithThePortableOne) {
  // Every length up to a few vector turns past the widest form, at every alignment of a
  // cache line, from a non-zero starting state; then whole blocks of the usual sizes.
  const std::vector<uint8_t> bytes = randomBytes(70000, 19);
  const RollingChecksumForm portable = RollingChecksumPortableForm();
  const auto forms = RollingChecksumAvailableForms();
  ASSERT_STREQ(forms.front().name, "portable");
  for (const RollingChecksumForm& form : forms) {
    for (size_t offset = 0; offset < 64; ++offset) {
      for (size_t length = 0; length <= 200; ++length) {
        // The sums are passed in and updated in place. Starting from non-zero values exposes a
        // form that forgets to add length * lo to hi; from zero that term vanishes and the mistake
        // would go unseen.
        uint32_t lo = 0x89ABCDEFu + uint32_t(length), hi = 0x01234567u ^ uint32_t(offset);
        uint32_t expectedLo = lo, expectedHi = hi;
        portable.extend(expectedLo, expectedHi, bytes.data() + offset, length);
        form.extend(lo, hi, bytes.data() + offset, length);
        ASSERT_EQ(lo, expectedLo) << form.name << " offset " << offset << " length " << length;
        ASSERT_EQ(hi, expectedHi) << form.name << " offset " << offset << " length " << length;
      }
    }
    for (size_t length : {4095u, 4096u, 32767u, 32768u, 32769u, 65536u, 69999u}) {
      uint32_t lo = 0, hi = 0;
      form.extend(lo, hi, bytes.data() + 1, std::min(length, bytes.size() - 1));
      // Compares with the definition instead of the portable form, so the portable form, which is
      // also in the list, gets an independent check here. Length 69999 from offset 1 ends exactly
      // at the last byte of the buffer.
      const uint64_t expected = definitionChecksum(bytes.data() + 1, std::min(length, bytes.size() - 1));
      EXPECT_EQ((uint64_t(hi) << 32) | lo, expected) << form.name << " length " << length;
    }
  }
  // Runs of one byte value put the largest key bytes in every lane of the wider forms.
  for (const RollingChecksumForm& form : forms) {
    for (int value = 0; value < 256; ++value) {
      // 4133 is 16 * 258 + 5, so a form working in blocks of 16 or more bytes also has a remainder
      // to finish after its main loop.
      const std::vector<uint8_t> run(4133, uint8_t(value));
      uint32_t lo = 7, hi = 11, expectedLo = 7, expectedHi = 11;
      portable.extend(expectedLo, expectedHi, run.data(), run.size());
      form.extend(lo, hi, run.data(), run.size());
      ASSERT_EQ(lo, expectedLo) << form.name << " value " << value;
      ASSERT_EQ(hi, expectedHi) << form.name << " value " << value;
    }
  }
  // The form in use is one of those checked.
  const RollingChecksumForm active = RollingChecksumActiveForm();
  // The active form is picked by timing and may differ between runs, so the test asks only that
  // its function is among those checked above, not which one it is.
  EXPECT_TRUE(std::any_of(forms.begin(), forms.end(), [&](const RollingChecksumForm& f) { return f.extend == active.extend; }));
}

TEST(RollingChecksumTest, EveryRollFormAgreesWithStepByStepRolling) {
  // Each form against the portable one for every count up to a few vector turns, at every
  // alignment of a cache line, with windows shorter and longer than a vector turn; then
  // rollMany against roll() over a long run, split into uneven batches.
  const std::vector<uint8_t> bytes = randomBytes(12000, 23);
  const RollingChecksumRollForm portable = RollingChecksumPortableRollForm();
  const auto forms = RollingChecksumAvailableRollForms();
  ASSERT_STREQ(forms.front().name, "portable");
  std::vector<uint64_t> expected(300), got(300);
  for (const RollingChecksumRollForm& form : forms) {
    for (uint64_t window : {1u, 7u, 16u, 17u, 4096u}) {
      for (size_t offset = 0; offset < 64; ++offset) {
        for (size_t count = 0; count <= 100; ++count) {
          // These sums do not belong to the bytes in the window. That is fine for this comparison,
          // since a step only adds and subtracts key terms: two correct forms given the same start
          // must agree at each step.
          uint32_t lo = 0x89ABCDEFu + uint32_t(count), hi = 0x01234567u ^ uint32_t(offset);
          uint32_t expectedLo = lo, expectedHi = hi;
          portable.roll(expectedLo, expectedHi, window, bytes.data() + offset, count, expected.data());
          form.roll(lo, hi, window, bytes.data() + offset, count, got.data());
          ASSERT_EQ(lo, expectedLo) << form.name << " window " << window << " offset " << offset << " count " << count;
          ASSERT_EQ(hi, expectedHi) << form.name << " window " << window << " offset " << offset << " count " << count;
          // Only the first `count` entries are compared, as the rest of both buffers may hold
          // results of earlier rounds. A count of 0 compares nothing here but still requires lo
          // and hi to be unchanged.
          ASSERT_TRUE(std::equal(got.begin(), got.begin() + long(count), expected.begin()))
              << form.name << " window " << window << " offset " << offset << " count " << count;
        }
      }
    }
  }
  for (size_t window : {1u, 33u, 4096u}) {
    RollingByteArrayChecksum single(bytes.data(), window);
    RollingByteArrayChecksum batched(bytes.data(), window);
    std::vector<uint64_t> checksums(bytes.size());
    size_t done = 0;
    // Batches grow as 0, 1, 4, 13, 40, 121 and so on, so they begin at uneven offsets. The
    // condition keeps the window plus the whole batch inside the array, as rollMany requires.
    for (size_t batch = 0; done + window + batch < bytes.size(); batch = batch * 3 + 1) {
      const uint64_t last = batched.rollMany(batch, checksums.data());
      // An empty batch writes no checksum, so there is no last entry to read; the return value
      // must then be the unchanged current checksum.
      EXPECT_EQ(last, batch ? checksums[batch - 1] : batched.checksum());
      // Also moves `single` forward by `batch` steps, which the position check after the loop
      // depends on.
      for (size_t i = 0; i < batch; ++i) ASSERT_EQ(checksums[i], single.roll()) << "window " << window << " at " << done + i;
      done += batch;
      ASSERT_EQ(batched.data(), single.data());
      ASSERT_EQ(batched.checksum(), definitionChecksum(bytes.data() + done, window));
    }
    // Guards against the loop ending early and passing on little evidence: for each of these
    // windows `done` reaches 4916, above the 3000 asked for.
    EXPECT_GT(done, bytes.size() / 4);
  }
}

}  // namespace
}  // namespace kavrell
