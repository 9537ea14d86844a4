#include "platform/PlistValue.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

TEST(PlistValueTest, NumbersCompareByValueAcrossKinds) {
  EXPECT_EQ(PlistValue(5), PlistValue(5u));
  EXPECT_EQ(PlistValue(2.0), PlistValue(2));
  EXPECT_FALSE(PlistValue(-1) == PlistValue(uint64_t(~0ull)));
  EXPECT_FALSE(PlistValue(1) == PlistValue("1"));
  EXPECT_TRUE(PlistValue(true).boolValue());
}

TEST(PlistValueTest, DictionaryLookupAndDescription) {
  PlistValue dict(PlistDictionary{{"a", 1}, {"b", PlistArray{"x", 2}}});
  EXPECT_EQ(dict["a"].intValue(), 1);
  EXPECT_TRUE(dict["missing"].isNone());
  EXPECT_TRUE(PlistValue("text")["a"].isNone());
  EXPECT_EQ(dict.description(), "{a = 1; b = (x, 2)}");
}

}  // namespace
}  // namespace kavrell
