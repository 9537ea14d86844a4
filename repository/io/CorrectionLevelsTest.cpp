/*
 * Holds the level table against a second copy written out as literals, so that a changed row, name
 * format or length rounding shows up as a mismatch. The main test takes each level to its
 * configuration and back again, then derives a file name and several lengths from that
 * configuration. The other tests cover code files past the first and the answers given outside the
 * table.
 */
#include "repository/io/CorrectionLevels.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

// The expected values are spelled out instead of being computed from the level, because a formula
// shared with the code would change along with it.
struct LevelRow {
  int64_t level;
  uint32_t k;
  uint32_t m;
  uint64_t block;
  const char* firstCodeFile;  // code file 0 of repository.data
};

// Every row of the table with the name of its first code file.
const LevelRow kRows[] = {
    {1, 32, 1, 4096, "repository_p4w8k32m1.0.reed_sol"},    {2, 32, 2, 4096, "repository_p4w8k32m2.0.anvin_reed_sol"},
    {3, 32, 3, 4096, "repository_p4w8k32m3.0.reed_sol"},    {4, 16, 2, 8192, "repository_p8w8k16m2.0.anvin_reed_sol"},
    {5, 32, 5, 4096, "repository_p4w8k32m5.0.reed_sol"},    {6, 16, 3, 8192, "repository_p8w8k16m3.0.reed_sol"},
    {7, 32, 7, 4096, "repository_p4w8k32m7.0.reed_sol"},    {8, 8, 2, 16384, "repository_p16w8k8m2.0.anvin_reed_sol"},
    {9, 32, 9, 4096, "repository_p4w8k32m9.0.reed_sol"},    {10, 16, 5, 8192, "repository_p8w8k16m5.0.reed_sol"},
    {11, 32, 11, 4096, "repository_p4w8k32m11.0.reed_sol"}, {12, 8, 3, 16384, "repository_p16w8k8m3.0.reed_sol"},
    {13, 32, 13, 4096, "repository_p4w8k32m13.0.reed_sol"}, {14, 16, 7, 8192, "repository_p8w8k16m7.0.reed_sol"},
    {15, 32, 15, 4096, "repository_p4w8k32m15.0.reed_sol"}, {16, 8, 4, 16384, "repository_p16w8k8m4.0.reed_sol"},
    {17, 32, 17, 4096, "repository_p4w8k32m17.0.reed_sol"}, {18, 16, 9, 8192, "repository_p8w8k16m9.0.reed_sol"},
    {19, 32, 19, 4096, "repository_p4w8k32m19.0.reed_sol"}, {20, 8, 5, 16384, "repository_p16w8k8m5.0.reed_sol"},
    {21, 32, 21, 4096, "repository_p4w8k32m21.0.reed_sol"}, {22, 16, 11, 8192, "repository_p8w8k16m11.0.reed_sol"},
    {23, 32, 23, 4096, "repository_p4w8k32m23.0.reed_sol"}, {24, 8, 6, 16384, "repository_p16w8k8m6.0.reed_sol"},
    {25, 32, 25, 4096, "repository_p4w8k32m25.0.reed_sol"}, {26, 16, 13, 8192, "repository_p8w8k16m13.0.reed_sol"},
    {27, 32, 27, 4096, "repository_p4w8k32m27.0.reed_sol"}, {28, 8, 7, 16384, "repository_p16w8k8m7.0.reed_sol"},
    {29, 32, 29, 4096, "repository_p4w8k32m29.0.reed_sol"}, {30, 16, 15, 8192, "repository_p8w8k16m15.0.reed_sol"},
    {31, 32, 31, 4096, "repository_p4w8k32m31.0.reed_sol"}, {32, 8, 8, 16384, "repository_p16w8k8m8.0.reed_sol"},
};

TEST(CorrectionLevelsTest, TableRowsNamesAndSizes) {
  for (const auto& row : kRows) {
    SCOPED_TRACE("level " + std::to_string(row.level));
    auto conf = CorrectionConfigurationForLevel(0, row.level);
    // ASSERT, not EXPECT: the lines below dereference the optional.
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->deviceCount, row.k);
    EXPECT_EQ(conf->codeCount, row.m);
    EXPECT_EQ(conf->blockSize, row.block);
    EXPECT_EQ(conf->wordSize, 8u);
    // The block doubles whenever k halves: 32 x 4096 = 16 x 8192 = 8 x 16384 = 131072. The lengths
    // tested below rely on this.
    EXPECT_EQ(conf->stripeSize(), 131072u);
    // The search stops at the first matching row, so the level comes back unchanged only while no
    // two rows agree in k, m and block size.
    EXPECT_EQ(CorrectionLevelForConfiguration(conf), row.level);
    EXPECT_EQ(CorrectionCodeFileName("repository", *conf, 0), row.firstCodeFile);
    // One block per stripe begun: 1 byte and a full stripe both take one block, one more byte two.
    EXPECT_EQ(CorrectionCodeFileLength(*conf, 0), 0u);
    EXPECT_EQ(CorrectionCodeFileLength(*conf, 1), row.block);
    EXPECT_EQ(CorrectionCodeFileLength(*conf, 131072), row.block);
    // 131073 / 131072 is 1 with a remainder of 1, which makes 2 blocks: 8192 bytes at level 1.
    EXPECT_EQ(CorrectionCodeFileLength(*conf, 131073), 2 * row.block);
  }
}

TEST(CorrectionLevelsTest, LastCodeFileOfATwoCodeLevel) {
  EXPECT_EQ(CorrectionCodeFileName("repository", *CorrectionConfigurationForLevel(0, 4), 1),
            "repository_p8w8k16m2.1.anvin_reed_sol");
  // With m = 8 the indexes run from 0 to 7, and the token is the one of the Cauchy coder.
  EXPECT_EQ(CorrectionCodeFileName("repository", *CorrectionConfigurationForLevel(0, 32), 7),
            "repository_p16w8k8m8.7.reed_sol");
}

TEST(CorrectionLevelsTest, LevelsOutsideTheTable) {
  EXPECT_FALSE(CorrectionConfigurationForLevel(0, 0));
  EXPECT_FALSE(CorrectionConfigurationForLevel(0, 33));
  // Level 1 exists, but under scheme 0 alone.
  EXPECT_FALSE(CorrectionConfigurationForLevel(1, 1));
  EXPECT_EQ(CorrectionLevelForConfiguration(std::nullopt), 0);
  // 1 / 16 is the same ratio as 2 / 32, but row 2 is stored unreduced as {32, 2, 4096}, so nothing
  // matches.
  EXPECT_EQ(CorrectionLevelForConfiguration(CorrectionConfiguration{16, 1, 8192, 8}), kCorrectionLevelNotFound);
  // The word size is not compared.
  EXPECT_EQ(CorrectionLevelForConfiguration(CorrectionConfiguration{32, 2, 4096, 4}), 2);
}

}  // namespace
}  // namespace kavrell
