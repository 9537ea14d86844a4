/*
 * Checks the name orders against tables of pairs, then against generated names, and the path and
 * string helpers against literal results. The tables run in both directions, so an order that is
 * not antisymmetric fails. The sort keys have no expected values of their own: they are judged by
 * whether they reproduce the direct comparison. The length tests sit on both sides of the limit.
 */
#include "foundation/NameComparison.h"

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "foundation/KLException.h"

namespace kavrell {
namespace {

// The expected value is for a against b; the loops negate it for b against a, which leaves 0 as it
// is.
struct Order {
  const char* a;
  const char* b;
  int expected;
};

// Digit runs count as numbers, so "file2" comes before "file10" because 2 is less than 10,
// although the byte '2' is greater than '1'.
TEST(NameComparison, FinderLikeOrder) {
  Order cases[] = {
      {"file2", "file10", -1},  {"File", "file", 0},          {"a", "B", -1},
      {"file10", "file9", 1},   {"caf\xc3\xa9", "cafe\xcc\x81", 0},  // NFC and NFD of one text
      {"\xef\xbc\xa1", "a", 0},  // full-width A
      {"x", "x", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(finderLikeCompare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(finderLikeCompare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

// Accents still count at this strength: "e" sorts before "é", while the composed and decomposed
// spellings of "é" are equal.
TEST(NameComparison, FilenameOrder) {
  Order cases[] = {
      {"file2", "file10", -1}, {"File", "file", 0}, {"a-b", "ab", -1},  // punctuation counts
      {"caf\xc3\xa9", "cafe\xcc\x81", 0}, {"e", "\xc3\xa9", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filenameCompare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(filenameCompare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
  EXPECT_NE(filenameCompare("a-b", "ab"), 0);
}

TEST(NameComparison, HfsOrder) {
  // "Z" follows "a" because it is folded to "z" first; the raw bytes 0x5A and 0x61 would say the
  // opposite. The zero-width space literal is split because its last hex escape would otherwise
  // take the following "b" as another digit.
  Order cases[] = {
      {"File", "file", 0},        {"caf\xc3\xa9", "cafe\xcc\x81", 0},  {"a", "b", -1},
      {"file10", "file2", -1},    // code-unit order, no numbers
      {"a\xe2\x80\x8b" "b", "ab", 0},  // zero-width space is ignorable
      {"Z", "a", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hfsExtendedCompare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(hfsExtendedCompare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(NameComparison, InvalidUTF8NamesStayDistinct) {
  // Both names decode to "x" and U+FFFD, so the Unicode orders tie and the last byte decides: 0xFF
  // is greater than 0xFE.
  std::string a = "x\xff", b = "x\xfe";
  for (auto compare : {finderLikeCompare, filenameCompare, hfsExtendedCompare}) {
    EXPECT_NE(compare(a, b), 0);
    EXPECT_EQ(compare(a, b), -compare(b, a));
    EXPECT_EQ(compare(a, a), 0);
  }
  EXPECT_FALSE(isValidUTF8(a));
  EXPECT_FALSE(isValidUTF8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(isValidUTF8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(isValidUTF8("\xe2\x82"));          // cut short
  EXPECT_TRUE(isValidUTF8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
}

// Sorting through keys must give finderLikeCompare's answer for every pair: names drawn
// from pieces that stress case, width, composition, digit runs, punctuation and bytes that
// are no UTF-8.
TEST(NameComparison, KeyedOrderIsFinderLikeOrder) {
  const char* pieces[] = {"a", "A", "b", "file", "File", "2", "10", "009", "-", " ", ".", "caf\xc3\xa9", "cafe\xcc\x81",
                          "\xef\xbc\xa1", "\xff", "\xc0\xaf", "\xe2\x82", "\xf0\x9f\x98\x80", "z", "\xc3\x9f"};
  // The fixed seed draws the same names on every run, so a failing pair can be reproduced.
  std::mt19937 random(56);
  std::vector<std::string> names;
  for (int n = 0; n < 400; ++n) {
    std::string name;
    // The remainder is 0 to 3 and the loop includes zero, so a name has one to four pieces. The
    // empty name is therefore added separately below.
    for (int k = int(random() % 4); k >= 0; --k) name += pieces[random() % std::size(pieces)];
    names.push_back(name);
  }
  names.push_back("");
  names.push_back(std::string(400, 'a'));  // longer than the length limit of the other orders
  std::vector<std::string> keys;
  for (const auto& name : names) keys.push_back(finderLikeSortKey(name));
  // The full square covers both directions and each name against itself. With 402 names that is
  // 161604 pairs, and the assertion stops at the first mismatch.
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = 0; j < names.size(); ++j)
      ASSERT_EQ(finderLikeCompareKeyed(names[i], keys[i], names[j], keys[j]), finderLikeCompare(names[i], names[j]))
          << "\"" << names[i] << "\" vs \"" << names[j] << "\"";
}

TEST(NameComparison, LengthLimit) {
  std::string ok(299, 'a'), tooLong(300, 'a');
  EXPECT_EQ(hfsExtendedCompare(ok, ok), 0);
  EXPECT_EQ(filenameCompare(ok, "b"), -1);
  for (auto compare : {filenameCompare, hfsExtendedCompare}) {
    // Caught by hand rather than with EXPECT_THROW, because the exception's name and reason are
    // checked too.
    try {
      compare(tooLong, "a");
      ADD_FAILURE();
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Bug");
      EXPECT_EQ(e.reason(), "HFS Unicode string too long (300)");
    }
  }
  // 150 two-unit characters are 300 UTF-16 units.
  std::string emoji;
  for (int i = 0; i < 150; ++i) emoji += "\xf0\x9f\x98\x80";
  // The long name goes second here, so the check on the second argument is covered as well.
  EXPECT_THROW(hfsExtendedCompare("a", emoji), KLException);
  EXPECT_EQ(finderLikeCompare(tooLong, tooLong), 0);  // no limit
}

TEST(PathStrings, Helpers) {
  EXPECT_EQ(decarbonizedPath("a/b"), "a:b");
  EXPECT_EQ(decarbonizedPath("abc"), "abc");
  EXPECT_EQ(pathWithTrailingSlash("/tmp"), "/tmp/");
  EXPECT_EQ(pathWithTrailingSlash("/tmp/"), "/tmp/");
  EXPECT_EQ(pathWithTrailingSlash(""), "/");
  EXPECT_TRUE(beginsWithString("abc", ""));
  EXPECT_TRUE(beginsWithString("abc", std::nullopt));
  EXPECT_TRUE(beginsWithString("abc", "ab"));
  EXPECT_FALSE(beginsWithString("abc", "abcd"));
  EXPECT_TRUE(endsWithString("abc", "bc"));
  EXPECT_TRUE(endsWithString("abc", std::nullopt));
  EXPECT_FALSE(endsWithString("c", "bc"));
  EXPECT_EQ(stringOfUnsignedInteger(18446744073709551615ul), "18446744073709551615");
  std::string uuid = generateUUID();
  // The loop and the version check index into the text, so a wrong size must end the test here. 32
  // hex digits and 4 dashes make 36.
  ASSERT_EQ(uuid.size(), 36u);
  for (size_t i = 0; i < uuid.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Digits and A to F pass both tests; a to f are hex digits but lower case, so they fail.
    EXPECT_TRUE(dash ? uuid[i] == '-' : isxdigit(uuid[i]) && !islower(uuid[i])) << uuid;
  }
  EXPECT_EQ(uuid[14], '4') << uuid;  // random version
  EXPECT_NE(generateUUID(), uuid);
}

}  // namespace
}  // namespace kavrell
