// The compact command: an archive half in holes comes out as its records and little else,
// each layer recalling as before and verify passing, with and without re-encoding and
// correction codes; a canceled compaction and the one after it end as one run does; the
// edge cases of moving (no holes, a record that would overlap its own old place, a stored
// resume position that does not apply) and of the command's own settings.
#include <gtest/gtest.h>

#include <optional>

#include "commands/testing/CompactFixture.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {
namespace {

using testing::CancelingCompactCommand;

class CompactCommandTest : public testing::CompactTest {
 protected:
  // Collects the garbage first, so that the records before and after are the same ones.
  void prepareHalfInHoles(int64_t codeLevel, int64_t compactLevel) {
    freshArchive(codeLevel);
    captureLayersAndDropEveryOther();
    setCompactCompressionLevel(compactLevel);
    auto failure = collectGarbage();
    ASSERT_FALSE(failure) << failure->description();
    records_ = assigned();
    recalled_ = recallEveryLayer();
  }

  // The records, the recalls and a verify, as before the compaction; records and little
  // else in the data file.
  void expectCompacted(const std::string& context) {
    SCOPED_TRACE(context);
    EXPECT_EQ(assigned(), records_);
    EXPECT_EQ(recallEveryLayer(), recalled_);
    auto failure = verify();
    EXPECT_FALSE(failure) << failure->description();
    const int64_t records = recordBytes();
    // At most a code stripe of gap per commit, and the header.
    EXPECT_LE(dataFileLength(), records + records / 10 + 512 * 1024) << "records " << records;
    EXPECT_FALSE(setting(RepositoryPackage::kCompactFirstPositionKey));
  }

  std::map<uint32_t, uint32_t> records_;
  std::vector<std::map<std::string, std::string>> recalled_;
};

TEST_F(CompactCommandTest, AnArchiveHalfInHolesKeepsOnlyItsRecords) {
  // With a minimum of bytes per commit (as in a large archive), the records that do not fit
  // the first hole go by the end of the file rather than each few moves being committed.
  struct Case {
    int64_t codeLevel;
    int64_t compactLevel;
    std::optional<int64_t> minimumCommitBytes;
  };
  for (const Case& c : {Case{0, 0, {}}, Case{0, 3, {}}, Case{4, 3, {}}, Case{0, 0, 1 << 20}, Case{4, 3, 1 << 20}}) {
    const std::string context = "codes " + std::to_string(c.codeLevel) + ", compression " +
                                std::to_string(c.compactLevel) + ", commits of " +
                                std::to_string(c.minimumCommitBytes.value_or(0));
    SCOPED_TRACE(context);
    prepareHalfInHoles(c.codeLevel, c.compactLevel);
    const int64_t before = dataFileLength();
    const int64_t recordsBefore = recordBytes();
    ASSERT_GT(totalFree(), before / 3) << "the fixture leaves half the file in holes";
    auto command = CompactCommand::make();
    if (c.minimumCommitBytes) command->setMinimumCommitBytes(*c.minimumCommitBytes);
    auto failure = compact(command);
    ASSERT_FALSE(failure) << failure->description();
    expectCompacted(context);
    EXPECT_LT(dataFileLength(), before * 2 / 3);
    // Text stored without encoding is encoded at the compact level on the way.
    if (c.compactLevel) {
      EXPECT_LT(recordBytes(), recordsBefore);
    } else {
      EXPECT_EQ(recordBytes(), recordsBefore);
    }
    EXPECT_TRUE(logged("Recovered"));
  }
}

TEST_F(CompactCommandTest, ACanceledCompactionAndTheNextEndAsOneRun) {
  for (int64_t level : {0, 3}) {
    SCOPED_TRACE("compression " + std::to_string(level));
    prepareHalfInHoles(0, level);
    snapshotArchive();
    auto failure = compact();
    ASSERT_FALSE(failure) << failure->description();
    const int64_t oneRun = dataFileLength();

    restoreSnapshot({});
    const int64_t before = dataFileLength();
    auto canceling = std::make_shared<CancelingCompactCommand>(25);
    // A cancel while records move ends the moving, not the command.
    failure = compact(canceling);
    EXPECT_FALSE(failure) << failure->description();
    // The moves so far are kept; the file is not cut; the resume position is recorded.
    EXPECT_EQ(dataFileLength(), before);
    auto stored = setting(RepositoryPackage::kCompactFirstPositionKey);
    ASSERT_TRUE(stored);
    EXPECT_GT(stored->intValue(), 0);
    EXPECT_EQ(recallEveryLayer(), recalled_);
    failure = verify();
    EXPECT_FALSE(failure) << failure->description();

    failure = compact();
    ASSERT_FALSE(failure) << failure->description();
    expectCompacted("after the cancel");
    EXPECT_LE(std::abs(dataFileLength() - oneRun), 256 * 1024) << "one run " << oneRun;
    std::filesystem::remove_all(folder_.at("snapshot"));
  }
}

TEST_F(CompactCommandTest, AnArchiveWithoutHolesStaysAsItIsWithItsStatusMarks) {
  writeFile("a", noise(200000, 1));
  captureSource();
  ASSERT_FALSE(compact());
  const int64_t length = dataFileLength();
  const auto positions = dataPositions();
  // A stored resume position does not apply at compression level 0.
  inspect(
      [&](const RepositoryPackage::Ref& package) {
        package->setSetting(PlistValue((long long)1000), RepositoryPackage::kCompactFirstPositionKey);
        auto status = RepositoryStatus::statusForRepository(*package);
        status->setNeedsRepair(true);
        status->setVerifyWarning(true);
        status->save();
        package->finish();
      },
      PreparationMode::captureWithDataHash());
  auto failure = compact();
  ASSERT_FALSE(failure) << failure->description();
  EXPECT_TRUE(logged("No space recovered"));
  EXPECT_EQ(dataFileLength(), length);
  EXPECT_EQ(dataPositions(), positions);
  EXPECT_FALSE(setting(RepositoryPackage::kCompactFirstPositionKey));
  // Compaction proves nothing about the archive's health.
  inspect([&](const RepositoryPackage::Ref& package) {
    auto status = RepositoryStatus::statusForRepository(*package);
    EXPECT_TRUE(status->needsRepair());
    EXPECT_TRUE(status->verifyWarning());
    EXPECT_TRUE(status->lastCompactDate());
  });
}

TEST_F(CompactCommandTest, ARecordLongerThanTheHoleInFrontOfItMovesByTheEnd) {
  // A small first layer dropped: the hole it leaves is shorter than the records behind.
  writeFile("small", noise(500, 1));
  captureSource();
  std::filesystem::remove(at("small"));
  for (int file = 0; file < 8; ++file) writeFile("big" + std::to_string(file), noise(100000, uint32_t(10 + file)));
  captureSource();
  keepLayers({1});
  addDataFlags(PackageStore::kDataFlagGarbageCollectionDue);
  ASSERT_FALSE(collectGarbage());
  records_ = assigned();
  recalled_ = recallEveryLayer();
  const int64_t free = totalFree();
  ASSERT_GT(free, 0);
  ASSERT_LT(free, 32768);
  auto failure = compact();
  ASSERT_FALSE(failure) << failure->description();
  expectCompacted("small hole");
}

TEST_F(CompactCommandTest, TheMinimumFreeRatioIsClampedAndFallsBackToThePreference) {
  struct Case {
    std::optional<double> given;
    double expected;
  };
  for (const Case& c : {Case{-0.5, 0.0}, Case{2.0, 0.8999999761581421}, Case{0.25, 0.25},
                        Case{std::nullopt, 0.03999999910593033}}) {
    auto command = CompactCommand::make();
    if (c.given) command->setMinimumFreeRatio(*c.given);
    EXPECT_EQ(command->minimumFreeRatio(), c.expected);
  }
}

}  // namespace
}  // namespace kavrell
