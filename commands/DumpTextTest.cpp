// The fixed texts of the structural dump: record flag names, index classes, hole states,
// name letters, size-map lines and the hash histogram.
#include "commands/DumpText.h"

#include <gtest/gtest.h>

#include "foundation/KLException.h"

namespace kavrell::dumptext {
namespace {

// Table order is not bit order, and one bit can carry a different name in each family. 0x0040
// reads "zeros" on a data record but has no name under kOther, and 0x0C00 gives two different
// texts for a file and a directory. In the 0xFFFF case the eight names cover 0x0FC3, which leaves
// f03c as the unknown rest.
TEST(DumpTextTest, RecordFlagsAreNamedInTableOrderAndTheRestIsUnknown) {
  struct Case {
    uint16_t flags;
    RecordFamily family;
    const char* text;
  };
  const Case cases[] = {
      {0x0000, RecordFamily::kFile, ""},
      {0x0241, RecordFamily::kFile, "enc,excluded,icon"},
      {0x1040, RecordFamily::kData, "zeros,unknown=1000"},
      {0x0382, RecordFamily::kSession, "corrupt,incomplete,fsevents,special"},
      {0x0C00, RecordFamily::kFile, "compressed,multifork"},
      {0x0C00, RecordFamily::kDirectory, "incomplete,ignoresowner"},
      // Every name of a folder record and bits beyond them: the longest text there is.
      {0xFFFF, RecordFamily::kDirectory,
       "enc,corrupt,excluded,deleted,meta,icon,incomplete,ignoresowner,unknown=f03c"},
      {0x0040, RecordFamily::kOther, "unknown=0040"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recordFlagText(c.flags, c.family), c.text) << std::hex << c.flags;
  }
}

TEST(DumpTextTest, ClassNamesHoleStatesAndNameLetters) {
  EXPECT_EQ(indexClassName(0), "Other");
  EXPECT_EQ(indexClassName(3), "Directory");
  EXPECT_EQ(indexClassName(4), "Unassigned");
  EXPECT_EQ(indexClassName(9), "Unknown(9)");
  EXPECT_EQ(holeStateText(0), "");
  EXPECT_EQ(holeStateText(1), " (trashy)");
  EXPECT_EQ(holeStateText(2), " (corners dirty)");
  EXPECT_EQ(holeStateText(3), " (garbage)");
  for (uint64_t state = 4; state < 8; ++state) EXPECT_EQ(holeStateText(state), " < invalid flags >");
  // Class 5 lies just past the last named class, 4, so it gets the letter for anything else.
  const std::pair<int, char> letters[] = {{0, '?'}, {1, '?'}, {2, 'f'}, {3, 'd'}, {4, '-'}, {5, 'x'}};
  for (const auto& [packageClass, letter] : letters) EXPECT_EQ(nameLetter(packageClass), letter);
}

TEST(DumpTextTest, SizeBucketLinesCountEveryPositionAndPrintEightAtMost) {
  // A first position of 0 prints as "-!-" and is not counted, so three further positions make 3,
  // not 4.
  EXPECT_EQ(sizeBucketLine(64, 0, {100, 200, 300}), "[    64] -!-; 100; 200, 300 (3 positions)");
  EXPECT_EQ(sizeBucketLine(64, 4096, {}), "[    64] 4096 (1 positions)");
  std::vector<uint64_t> eleven;
  for (uint64_t i = 1; i <= 11; ++i) eleven.push_back(i * 10);
  // The first position and seven of the eleven further ones fill the eight places, while the count
  // still says 1 + 11 = 12. A size of seven digits widens the bracket, which otherwise pads to
  // six.
  EXPECT_EQ(sizeBucketLine(1234567, 5, eleven),
            "[1234567] 5; 10; 20, 30, 40, 50, 60, 70 (12 positions)");
}

TEST(DumpTextTest, HistogramOfATableOf1024SlotsHasOneSlotPerBucket) {
  HashHistogram empty(1024);
  EXPECT_FALSE(empty.hasRecords());

  HashHistogram histogram(1024);
  histogram.add(0, 0);     // in its home slot
  histogram.add(1, 2);
  histogram.add(1023, 3);  // wrapped past the end to reach it
  ASSERT_TRUE(histogram.hasRecords());
  const auto lines = histogram.lines();
  ASSERT_EQ(lines.size(), 1025u);
  EXPECT_EQ(lines[0], "    index records |                                                | colls |"
                      "                                                |");
  // Strips the padding behind the last column. On a line of blanks only, npos + 1 is 0 and the
  // whole line goes.
  auto trimmed = [](std::string line) { return line.erase(line.find_last_not_of(' ') + 1); };
  const std::string full(50, '*');
  EXPECT_EQ(trimmed(lines[1]), "        0       1 " + full + "  0.00");
  // The distance bar is scaled to the largest value, 3: 2 * 50 / 3 gives 33 asterisks.
  EXPECT_EQ(trimmed(lines[2]), "        1       1 " + full + "  2.00 " + std::string(33, '*'));
  EXPECT_EQ(trimmed(lines[3]), "        2       0                                                     0.00");
  EXPECT_EQ(trimmed(lines[1024]), "     1023       1 " + full + "  3.00 " + full);

  // A larger table: bucket j starts at slot j * (size >> 10).
  HashHistogram large(4096);
  // With 4096 slots a bucket spans 4096 >> 10 = 4 slots, so slot 4095 falls into bucket 1023,
  // which starts at 1023 * 4 = 4092.
  large.add(4095, 0);
  EXPECT_EQ(large.lines()[1024].substr(0, 17), "     4092       1");
  // Slots run from 0 to 4095, so 4096 is the first one outside the table.
  EXPECT_THROW(large.add(4096, 0), KLException);
}

}  // namespace
}  // namespace kavrell::dumptext
