/*
 * Runs the decoder over well-formed and malformed byte sequences, and encodes each decoded
 * character again to compare it with its source. Whole-text validation is checked with one good
 * and one bad string.
 */
#include "platform/Utf8.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

TEST(Utf8Test, CharacterLengthsOfWellFormedAndMalformedBytes) {
  struct Case {
    std::string text;
    size_t length;
    uint32_t codePoint;
  } cases[] = {
      {std::string("\0", 1), 1, 0},
      {"A", 1, 'A'},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe2\x82", 0, 0},          // cut short
      {"\x80", 0, 0},              // stray continuation byte
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t codePoint = 0;
    EXPECT_EQ(utf8CharacterLength(c.text, 0, &codePoint), c.length) << c.text;
    // Malformed rows have length 0 and no code point to compare, so only well-formed ones go
    // through appendUTF8 and must come back byte for byte.
    if (c.length) {
      EXPECT_EQ(codePoint, c.codePoint);
      std::string again;
      appendUTF8(again, codePoint);
      EXPECT_EQ(again, c.text);
    }
  }
  EXPECT_TRUE(isValidUTF8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(isValidUTF8("name\xff"));
}

}  // namespace
}  // namespace kavrell
