// Reindex over real archives: whatever index file is lost, the rebuilt ones give back the
// same records, layers, references and recalls, the data file is not touched, and the
// archive then verifies. Records freed into holes are not brought back, two copies of a
// record keep the one the old index names, and input that is not a usable archive fails
// without anything being written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/ReindexCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/ReindexFixture.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageStore.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {
namespace {

using testing::readFile;

using ReindexCommandTest = testing::ReindexTest;

// Each index file lost on its own, then all of them: the reindex rebuilds what the
// archive held, reads the data file only, and the archive verifies afterwards.
TEST_F(ReindexCommandTest, EveryLostIndexFileIsRebuiltFromTheDataFile) {
  captureTwoLayers();
  const auto records = assigned();
  const auto references = layerReferences();
  const auto hashed = hashedNumbers(hashView());
  const auto recalled = recallEveryLayer();
  ASSERT_EQ(recalled.size(), 3u);
  const std::string data = readFile(dataFile());
  const std::string pristine = folder_.at("pristine");
  std::filesystem::copy(archive_, pristine, std::filesystem::copy_options::recursive);

  const std::vector<std::vector<std::string>> cases = {
      {"package"}, {"fill"}, {"hash"}, {"filename"}, {"displayname"}, {"layer"},
      {"package", "fill", "hash", "filename", "displayname", "layer", "sequence"}};
  for (const auto& lost : cases) {
    std::string label;
    for (const auto& base : lost) label += base + " ";
    SCOPED_TRACE("lost: " + label);
    std::filesystem::remove_all(archive_);
    std::filesystem::copy(pristine, archive_, std::filesystem::copy_options::recursive);
    for (const auto& base : lost) deleteIndexFiles(base);

    auto failure = reindex();
    ASSERT_FALSE(failure) << failure->description();
    EXPECT_TRUE(readFile(dataFile()) == data) << "the data file changed";
    EXPECT_EQ(assigned(), records);
    EXPECT_EQ(layerReferences(), references);
    EXPECT_EQ(hashedNumbers(hashView()), hashed);
    EXPECT_EQ(recallEveryLayer(), recalled);
    failure = verify();
    EXPECT_FALSE(failure) << failure->description();
  }
}

// A sound archive reindexed is the same archive: it verifies, and its status records the
// run without a need of repair.
TEST_F(ReindexCommandTest, SoundArchiveReindexedStillVerifies) {
  captureTwoLayers();
  const auto records = assigned();
  auto failure = reindex();
  ASSERT_FALSE(failure) << failure->description();
  EXPECT_EQ(assigned(), records);
  failure = verify();
  EXPECT_FALSE(failure) << failure->description();
  inspect([](const RepositoryPackage::Ref& package) {
    EXPECT_FALSE(RepositoryStatus::statusForRepository(*package)->needsRepair());
  });
}

// Records freed by the last writer stay in their holes until a later one fills them. The
// old free-space map keeps them out of the rebuilt index; without it they come back.
TEST_F(ReindexCommandTest, RecordsLeftInHolesStayFreed) {
  captureTwoLayers();
  const uint32_t freed = leaveErasedRecordInItsHole();
  const auto records = assigned();
  ASSERT_FALSE(records.count(freed));
  snapshotArchive();
  for (const std::string lost : {"", "fill"}) {
    SCOPED_TRACE("lost: " + lost);
    restoreSnapshot({lost});
    auto failure = reindex();
    ASSERT_FALSE(failure) << failure->description();
    EXPECT_EQ(assigned().count(freed), lost.empty() ? 0u : 1u);
  }
}

// A record number handed out again while its freed record still sits in its hole: the
// map keeps the old copy out; without the map the old package index names the current
// copy; with neither file the two copies stop the reindex.
TEST_F(ReindexCommandTest, TwoCopiesOfARecordKeepTheOneTheOldIndexNames) {
  captureTwoLayers();
  uint64_t position = 0;
  const uint32_t freed = leaveErasedRecordInItsHole(&position);
  const std::string stale = readFile(dataFile());
  uint64_t length = 0;
  inspect(
      [&](const RepositoryPackage::Ref& package) {
        package->fillMap()->forEachHole([&](const EmptyRangeRecord& hole) {
          if (uint64_t(hole.position) == position) length = uint64_t(hole.length());
        });
      },
      ReindexCommand::kOldFillMapMode);
  ASSERT_GT(length, 50000u);
  uint32_t reused = 0;
  inspect(
      [&](const RepositoryPackage::Ref& package) {
        reused = writeBlock(*package, noise(90000, 10));
        package->finish();
      },
      PreparationMode::captureWithDataHash());
  ASSERT_EQ(reused, freed) << "the freed number was not handed out again";
  {
    // The writer filled the hole; the old copy is put back as a hole not yet filled holds it.
    std::fstream file(dataFile(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(position));
    file.write(stale.data() + position, std::streamsize(length));
  }
  const auto positions = dataPositions();
  const auto recalled = recallEveryLayer();
  snapshotArchive();

  struct Case {
    std::vector<std::string> lost;
    bool stops;
  };
  for (const Case& c : {Case{{}, false}, Case{{"fill"}, false}, Case{{"fill", "package"}, true}}) {
    SCOPED_TRACE(c.lost.empty() ? "nothing lost" : c.lost.back());
    restoreSnapshot(c.lost);
    auto failure = reindex();
    if (c.stops) {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->reason(), "duplicate package number");
      continue;
    }
    ASSERT_FALSE(failure) << failure->description();
    EXPECT_EQ(dataPositions(), positions);
    EXPECT_EQ(recallEveryLayer(), recalled);
  }
  EXPECT_TRUE(logged("Skipped record"));
}

// Input that is no usable archive: a clear failure, and the folder as it was.
TEST_F(ReindexCommandTest, BadInputFailsWithoutWritingAnything) {
  captureTwoLayers();
  const std::string plain = folder_.at("plain");
  std::filesystem::create_directories(plain);
  writeFile("../plain/notes.txt", {'h', 'i'});
  const std::string damaged = folder_.at("damaged");
  std::filesystem::copy(archive_, damaged, std::filesystem::copy_options::recursive);
  {
    std::fstream file(damaged + "/" + PackageStore::kFileName, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4);
    file.write("\xFF\xFF\xFF\xFF", 4);
  }
  for (const std::string& path : {folder_.at("missing"), plain, damaged}) {
    SCOPED_TRACE(path);
    const auto before = std::filesystem::exists(path) ? filesBelow(path) : std::map<std::string, std::string>{};
    auto failure = reindex(path);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->name(), KLException::Bug) << failure->description();
    const auto after = std::filesystem::exists(path) ? filesBelow(path) : std::map<std::string, std::string>{};
    EXPECT_EQ(after, before);
  }
}

// A second repair or reindex while one holds the archive ends as a cancel that says so.
TEST_F(ReindexCommandTest, SecondRepairMeanwhileIsRefused) {
  captureTwoLayers();
  auto holder = RepositoryPackage::makeWithRepositoryPath(archive_);
  holder->prepareWithMode(ReindexCommand::kPreparationMode);
  auto failure = reindex();
  holder->close();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Cancel);
  EXPECT_EQ(failure->reason(), "repair already in progress");
  failure = reindex();
  EXPECT_FALSE(failure) << failure->description();
}

}  // namespace
}  // namespace kavrell
