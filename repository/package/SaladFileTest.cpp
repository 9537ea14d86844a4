// Salad files and the access files' exact bytes: written in place and never shortened,
// absent or empty files read as nothing, damaged ones reported, links never followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/testing/TestSupport.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/AccessFileFormat.h"
#include "repository/package/SaladFile.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

// Builds the text from a list instead of a C string literal, so zero bytes inside a salad are kept
// and count in the comparisons.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text.push_back(char(v));
  return text;
}

// SaladFile stores the recipe by reference, so recipe() has to hand out an object that outlives
// the returned file object.
SaladFile<ShareCounters> shareFile(const std::string& path) {
  return SaladFile<ShareCounters>(WBFileContent::contentOfPath(path), ShareCounters::recipe());
}

SaladFile<LockCounters> lockFile(const std::string& path) {
  return SaladFile<LockCounters>(WBFileContent::contentOfPath(path), LockCounters::recipe());
}

TEST(AccessFileFormatTest, CountersAreWrittenAsTheirSalads) {
  TemporaryFolder folder;
  struct ShareCase {
    ShareCounters counters;
    std::string expected;
  };
  // A salad opens with its total length as a big-endian u16 that counts itself and the final 0.
  // The second case is 2 length bytes, ingredient number 1, four u16 counters and the terminator:
  // 2 + 1 + 8 + 1 = 12. When all counters are zero the ingredient is left out, which gives 3.
  const ShareCase shares[] = {
      {{0, 0, 0, 0}, bytes({0, 3, 0})},
      {{0, 2, 0, 0}, bytes({0, 12, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0})},
      {{1, 0x102, 3, 0xFFFF}, bytes({0, 12, 1, 0, 1, 1, 2, 0, 3, 0xFF, 0xFF, 0})},
  };
  for (const auto& c : shares) {
    auto path = folder.at("share");
    ::unlink(path.c_str());
    shareFile(path).writeValues(c.counters);
    EXPECT_EQ(testing::readFile(path), c.expected);
    // The 3-byte salad carries no ingredient, so this record keeps its defaults and the comparison
    // below holds only if those are zero.
    ShareCounters back;
    EXPECT_TRUE(shareFile(path).readValuesReporting(back));
    EXPECT_EQ(back, c.counters);
  }
  struct LockCase {
    LockCounters counters;
    std::string expected;
  };
  // The first two lock counters travel together as ingredient 1 and the third alone as ingredient
  // 2, so {0, 0, 1} takes 2 + 1 + 2 + 1 = 6 bytes.
  const LockCase locks[] = {
      {{0, 0, 0}, bytes({0, 3, 0})},
      {{1, 0, 0}, bytes({0, 8, 1, 0, 1, 0, 0, 0})},
      {{0, 0, 1}, bytes({0, 6, 2, 0, 1, 0})},
      {{1, 2, 3}, bytes({0, 11, 1, 0, 1, 0, 2, 2, 0, 3, 0})},
  };
  for (const auto& c : locks) {
    // One name serves all cases, so the previous file must go first: the 6-byte salad written over
    // the 8-byte one would leave two old bytes and fail the exact comparison.
    auto path = folder.at("lock");
    ::unlink(path.c_str());
    lockFile(path).writeValues(c.counters);
    EXPECT_EQ(testing::readFile(path), c.expected);
    LockCounters back;
    EXPECT_TRUE(lockFile(path).readValuesReporting(back));
    EXPECT_EQ(back, c.counters);
  }
}

TEST(AccessFileFormatTest, ProbableModesFollowTheHolders) {
  struct Case {
    ShareCounters share;
    LockCounters lock;
    std::vector<uint32_t> modes;
  };
  // With no counts the modes 2, 3, 5 and 6 are expected. One in the second share counter leaves
  // just 2; one in the first share counter, or in the first or third lock counter, leaves none.
  const Case cases[] = {
      {{}, {}, {2, 3, 5, 6}},
      {{0, 1, 0, 0}, {}, {2}},
      {{1, 0, 0, 0}, {}, {}},
      {{}, {1, 0, 0}, {}},
      {{}, {0, 0, 1}, {}},
      // Write-exclusive holders and captured readers play no part.
      {{0, 0, 4, 9}, {0, 3, 0}, {2, 3, 5, 6}},
  };
  for (const auto& c : cases) EXPECT_EQ(probableAccessModes(c.share, c.lock), c.modes);
}

TEST(SaladFileTest, MissingOrEmptyFilesReadAsNothingAndLeaveTheRecord) {
  TemporaryFolder folder;
  ShareCounters record{1, 2, 3, 4};
  EXPECT_FALSE(shareFile(folder.at("missing")).readValuesReporting(record));
  testing::writeFile(folder.at("empty"), "");
  EXPECT_FALSE(shareFile(folder.at("empty")).readValues(record));
  ::mkdir(folder.at("folder").c_str(), 0755);
  EXPECT_FALSE(shareFile(folder.at("folder")).readValuesReporting(record));
  // In all three cases readBytes answers none before any decoding starts, so the record must still
  // hold its old values.
  EXPECT_EQ(record, (ShareCounters{1, 2, 3, 4}));
}

TEST(SaladFileTest, AShorterSaladOverALongerOneReadsAsItself) {
  TemporaryFolder folder;
  auto path = folder.at("lock");
  lockFile(path).writeValues({1, 2, 3});
  // Writes 6 bytes over the first 6 of 11; the old bytes 2, 2, 0, 3, 0 remain after them.
  lockFile(path).writeValues({0, 0, 1});
  // Not shortened: the tail of the longer salad stays behind the new terminator.
  EXPECT_EQ(testing::readFile(path).size(), 11u);
  LockCounters back;
  ASSERT_TRUE(lockFile(path).readValuesReporting(back));
  EXPECT_EQ(back, (LockCounters{0, 0, 1}));
}

TEST(SaladFileTest, DamagedFilesAreReportedAndNeverCrashTheReader) {
  testing::SharedCaptureLogr quiet;
  TemporaryFolder folder;
  auto path = folder.at("share");
  shareFile(path).writeValues({1, 2, 3, 4});
  auto good = testing::readFile(path);
  std::vector<uint8_t> data(good.begin(), good.end());
  testing::forEachDamagedCopy(data, 0, {0x01, 0x80, 0xFF}, [&](const std::vector<uint8_t>& damaged) {
    ::unlink(path.c_str());
    testing::writeFile(path, std::string(damaged.begin(), damaged.end()));
    ShareCounters record;
    // A changed counter byte can still leave a well-formed salad, so returning without an
    // exception passes too; only the kind of a raised error is checked.
    try {
      shareFile(path).readValuesReporting(record);
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Data");
      EXPECT_TRUE(e.hasFlag(".DataBad"));
      EXPECT_EQ(e.details().at("Path").stringValue(), path);
    }
    // The lenient form logs and answers no instead of raising.
    ShareCounters lenient;
    // The answer is not checked because it depends on the damage; an exception escaping from here
    // would fail the test.
    shareFile(path).readValues(lenient);
  });
  // A truncated salad is one such damage.
  testing::writeFile(path, good.substr(0, 5));
  // The five bytes left still announce a length of 12.
  ShareCounters record;
  auto e = testing::raised([&] { shareFile(path).readValuesReporting(record); });
  EXPECT_TRUE(e.hasFlag(".DataBad"));
  EXPECT_FALSE(shareFile(path).readValues(record));
}

TEST(SaladFileTest, ALinkInThePlaceOfTheFileIsNeitherReadNorWrittenThrough) {
  TemporaryFolder folder;
  auto target = folder.at("target");
  // The target holds a valid lock salad, so a reader that followed the link would answer true and
  // be noticed.
  testing::writeFile(target, bytes({0, 8, 1, 0, 1, 0, 0, 0}));
  auto link = folder.at("lock");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  LockCounters record;
  EXPECT_FALSE(lockFile(link).readValuesReporting(record));
  lockFile(link).writeValues({0, 0, 1});
  struct stat st {};
  // This has to be lstat: stat would follow a surviving link to the regular target and the check
  // would pass wrongly.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testing::readFile(target), bytes({0, 8, 1, 0, 1, 0, 0, 0}));
  ASSERT_TRUE(lockFile(link).readValuesReporting(record));
  EXPECT_EQ(record.repair, 1);
}

}  // namespace
}  // namespace kavrell
