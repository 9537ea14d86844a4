/*
 * Checks decoding, name comparison and glob matching on accented letters, a character beyond the
 * BMP and bytes that are not valid UTF-8.
 */
#include "processing/NameText.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

TEST(NameText, DecodesLosslesslySoDifferentBytesNeverMatchAlike) {
  EXPECT_EQ(losslessUTF16("a\xC3\xA9"), u"a\u00E9");
  EXPECT_EQ(losslessUTF16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(losslessUTF16("a\xFF"), UString(u"a") + char16_t(0xDCFF));
  EXPECT_NE(losslessUTF16("\xFE"), losslessUTF16("\xFF"));
  // Even with case folding on, two different invalid bytes must stay different.
  EXPECT_FALSE(namesEqual("\xFE", "\xFF", true));
  EXPECT_FALSE(namesEqual("a\xFF", "a\xEF\xBF\xBD", true));  // not the replacement character
}

TEST(NameText, ComparesCanonicallyAndFoldsCase) {
  EXPECT_TRUE(namesEqual("Caf\xC3\xA9", "Cafe\xCC\x81", false));  // precomposed and decomposed
  EXPECT_FALSE(namesEqual("Caches", "caches", false));
  EXPECT_TRUE(namesEqual("Caches", "caches", true));
  EXPECT_TRUE(namesEqual("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true));  // non-ASCII letters fold
}

TEST(NameText, GlobFoldsNonAsciiLettersAndMatchesInvalidNamesByteForByte) {
  EXPECT_EQ(globMatch("\xC3\x89*", "\xC3\xA9t\xC3\xA9", 16), 0);
  // The same pattern and name as above, now without the flag, show that the match came from
  // folding.
  EXPECT_NE(globMatch("\xC3\x89*", "\xC3\xA9t\xC3\xA9", 0), 0);
  // The literal is split because a hex escape would otherwise take in the b as another digit.
  EXPECT_EQ(globMatch("a*b", "a\xFF" "b", 0), 0);
  EXPECT_NE(globMatch("a*c", "a\xFF" "b", 0), 0);
}

}  // namespace
}  // namespace kavrell
