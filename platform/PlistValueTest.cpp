/*
 * Pins down number equality across kinds, the conversion of reals to integers inside and beyond
 * the limits, and dictionary lookup with its printed form.
 */
#include "platform/PlistValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace kavrell {
namespace {

TEST(PlistValueTest, NumbersCompareByValueAcrossKinds) {
  EXPECT_EQ(PlistValue(5), PlistValue(5u));
  EXPECT_EQ(PlistValue(2.0), PlistValue(2));
  // Both have the same 64 bits, so a comparison by cast would call them equal.
  EXPECT_FALSE(PlistValue(-1) == PlistValue(uint64_t(~0ull)));
  EXPECT_FALSE(PlistValue(1) == PlistValue("1"));
  EXPECT_TRUE(PlistValue(true).boolValue());
}

// A real read from a file can be anything: converting it to an integer saturates instead
// of being undefined.
TEST(PlistValueTest, RealsOutOfRangeSaturateWhenReadAsIntegers) {
  struct Case {
    double real;
    int64_t asInteger;
    uint64_t asUnsigned;
  };
  // 1e19 lies between 2^63 and 2^64, so it saturates as a signed integer but is exact as an
  // unsigned one. Negative reals expect the wrapped signed result.
  const Case cases[] = {
      {2.9, 2, 2},
      {-2.9, -2, uint64_t(-2)},
      {4.36045e21, INT64_MAX, UINT64_MAX},
      {-4.36045e21, INT64_MIN, uint64_t(INT64_MIN)},
      {1e19, INT64_MAX, 10000000000000000000ull},
      {std::nan(""), 0, 0},
      {HUGE_VAL, INT64_MAX, UINT64_MAX},
      {-HUGE_VAL, INT64_MIN, uint64_t(INT64_MIN)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlistValue(c.real).intValue(), c.asInteger) << c.real;
    EXPECT_EQ(PlistValue(c.real).unsignedValue(), c.asUnsigned) << c.real;
  }
}

TEST(PlistValueTest, DictionaryLookupAndDescription) {
  PlistValue dict(PlistDictionary{{"a", 1}, {"b", PlistArray{"x", 2}}});
  EXPECT_EQ(dict["a"].intValue(), 1);
  EXPECT_TRUE(dict["missing"].isNone());
  // Indexing a string is allowed and answers None.
  EXPECT_TRUE(PlistValue("text")["a"].isNone());
  EXPECT_EQ(dict.description(), "{a = 1; b = (x, 2)}");
}

}  // namespace
}  // namespace kavrell
