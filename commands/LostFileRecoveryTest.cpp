// The layout of the layer of lost files: at most 300 names per folder, more split into
// numbered sub-folders; files sharing a name each in a folder of its own, numbered by
// digits; statistics that count names. File records that no layer refers to are
// written straight into an archive without layers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/NewFilePackage.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/SessionStatistics.h"
#include "commands/LostFileRecovery.h"
#include "commands/testing/MaintenanceFixture.h"
#include "repository/package/PackageIndexEnumerator.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"

namespace kavrell {
namespace {

// Each test has recoverFiles run LostFileRecovery inside a probe command and then compares the
// Outcome, read back from the stored records, with a layout written out by hand. The recovery gets
// an empty list of layers, so every file record in the archive counts as lost. Outcome holds plain
// values copied out of the records, so it can be checked after the command has ended.
class LostFileRecoveryTest : public testing::MaintenanceTest {
 protected:
  struct Outcome {
    bool layerMade = false;
    // Folder path below the volume ("" for its root) -> number of files it holds.
    std::map<std::string, size_t> folders;
    uint32_t itemCount = 0;
    int64_t logicalSize = 0;
    std::string owner;
    std::string volume;
  };

  // Writes a file record for each name (each `size` bytes long), then gathers them.
  Outcome recoverFiles(const std::vector<std::string>& names, int64_t size = 100) {
    Outcome outcome;
    EXPECT_FALSE(runPass(PreparationMode::captureWithDataHash(), [&](testing::ProbeCommand& command) {
      const auto& archive = command.repository();
      auto sink = archive->packageStore()->packageSink();
      for (const auto& name : names) {
        // One fork carries the whole size, so the layer's logical size is `size` times the number
        // of names, duplicates included.
        NewFilePackage file(sink->envelopeSink());
        file.setName(name);
        file.createFork("", size);
        sink->writePackage(file);
      }
      LostFileRecovery recovery(archive, nullptr, nullptr);
      auto layer = recovery.recover({});
      outcome.layerMade = layer != nullptr;
      // Leaves only the lambda: the other fields keep their defaults and layerMade stays false.
      if (!layer) return;
      // Counts records, not names: "same", "same", "other" gives 3 here, while itemCount is 2.
      EXPECT_EQ(recovery.lostFileNumbers().size(), names.size());
      auto session = layer->sessionPackage();
      outcome.itemCount = session->sessionStats()->itemCount();
      outcome.logicalSize = session->sessionStats()->logicalData();
      outcome.owner = session->clients() ? session->clients()->front()->name() : "";
      PackageIndexEnumerator enumerator(archive->packageIndex());
      while (enumerator.next()) {
        if (!enumerator.isAssigned() || enumerator.packageClass() != kPackageClassDirectory) continue;
        auto folder = std::dynamic_pointer_cast<DirectoryPackage>(
            archive->packageStore()->package(enumerator.number(), kPackageTypeDirectory));
        const DirectoryIdentifier& identifier = *folder->directory();
        // Each folder record overwrites the one before, so the tests check the volume name of the
        // last folder met.
        outcome.volume = identifier.volumeID()->name();
        std::string path;
        // Component 0 is skipped to make the path relative to the volume. An identifier with a
        // single component gives "", and two more, x and 0, give "x/0".
        for (uint64_t i = 1; i < identifier.count(); ++i) path += (i > 1 ? "/" : "") + identifier.componentAtIndex(i);
        outcome.folders[path] = folder->fileSet()->packageCount();
      }
    }));
    return outcome;
  }

  static std::vector<std::string> distinctNames(size_t count) {
    std::vector<std::string> names;
    // Starting at 1000 keeps the digits equally wide, so 301 names run from file1000 to file1300
    // and sort as text in the order of their numbers.
    for (size_t i = 0; i < count; ++i) names.push_back("file" + std::to_string(1000 + i));
    return names;
  }
};

TEST_F(LostFileRecoveryTest, NamesAreLaidOutInFoldersOfAtMost300) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::map<std::string, size_t> folders;
  };
  // The cases sit on both sides of each limit. 300 names fit one folder; 301 make five folders of
  // 60 and a sixth with the one left over. Ten equal names need one digit, while the eleventh
  // forces two digits on all of them and ends up in x/1/0.
  const std::vector<Case> cases = {
      {"300 distinct names", distinctNames(300), {{"", 300}}},
      {"301 distinct names", distinctNames(301), {{"0", 60}, {"1", 60}, {"2", 60}, {"3", 60}, {"4", 60}, {"5", 1}}},
      {"ten files named x", std::vector<std::string>(10, "x"),
       {{"x/0", 1}, {"x/1", 1}, {"x/2", 1}, {"x/3", 1}, {"x/4", 1}, {"x/5", 1}, {"x/6", 1}, {"x/7", 1}, {"x/8", 1},
        {"x/9", 1}}},
      {"eleven files named x", std::vector<std::string>(11, "x"),
       {{"x/0/0", 1}, {"x/0/1", 1}, {"x/0/2", 1}, {"x/0/3", 1}, {"x/0/4", 1}, {"x/0/5", 1}, {"x/0/6", 1}, {"x/0/7", 1},
        {"x/0/8", 1}, {"x/0/9", 1}, {"x/1/0", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a new archive, the files of the previous case would be gathered again, as no layer
    // is passed in, and its folder records would be read back too.
    std::filesystem::remove_all(archive_);
    archive_ = createArchive();
    const Outcome outcome = recoverFiles(c.names);
    ASSERT_TRUE(outcome.layerMade);
    // Comparing whole maps also proves that folders holding only sub-folders, such as x or x/0 in
    // the last case, get no record of their own.
    EXPECT_EQ(outcome.folders, c.folders);
    EXPECT_EQ(outcome.volume, "Recovered");
    EXPECT_EQ(outcome.owner, "Unknown");
  }
}

TEST_F(LostFileRecoveryTest, StatisticsCountNamesAndEverySize) {
  // The two equal names count as one item but add both their sizes: 3 files of 1000 bytes make
  // 3000. The unique name stays in the root.
  const Outcome outcome = recoverFiles({"same", "same", "other"}, 1000);
  ASSERT_TRUE(outcome.layerMade);
  EXPECT_EQ(outcome.itemCount, 2u);
  EXPECT_EQ(outcome.logicalSize, 3000);
  EXPECT_EQ(outcome.folders, (std::map<std::string, size_t>{{"", 1}, {"same/0", 1}, {"same/1", 1}}));
}

TEST_F(LostFileRecoveryTest, NothingLostWritesNothing) {
  // Taken before the pass, so that the comparison at the end shows anything the pass left behind.
  const auto before = assigned();
  const Outcome outcome = recoverFiles({});
  EXPECT_FALSE(outcome.layerMade);
  EXPECT_EQ(assigned(), before);
}

}  // namespace
}  // namespace kavrell
