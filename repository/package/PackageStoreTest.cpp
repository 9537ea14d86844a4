/*
 * Exercises the data file's store through whole sessions: open in a numeric mode, write or read
 * records, shut down, then open again and compare. Most tests use a store without a package, whose
 * settings come from a map and whose index and free space belong to the fixture, so successive
 * stores in one test share them. The results are checked both through the store and in the raw
 * bytes and file names left in the folder. The last test repeats the replace and erase steps
 * inside a real archive package.
 */
#include "repository/package/PackageStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/CorrectedFileContent.h"
#include "repository/package/DataPackage.h"
#include "repository/package/NewDataPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"

#include "repository/package/testing/PlacementStandIns.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

// A data file whose archive settings are a map of the test's.
class SettingsStore : public PackageStore {
 public:
  // In the initializer the outer name is the member and the inner one the parameter, so the map is
  // moved from the argument. The directory constructor leaves the store without a package.
  SettingsStore(const std::string& folder, std::map<std::string, int64_t> settings)
      : PackageStore(kFileName, WBPath::pathWithPath(folder)), settings(std::move(settings)) {}
  // Hides the base class's make, which would build a store without the map. The delegates go in
  // after make_shared because they refer to the store weakly, which needs an owning shared_ptr
  // first.
  static std::shared_ptr<SettingsStore> make(const std::string& folder, std::map<std::string, int64_t> settings = {}) {
    auto store = std::make_shared<SettingsStore>(folder, std::move(settings));
    store->installDelegates();
    return store;
  }
  // An absent key answers nullopt, which differs from a key present with value 0.
  std::optional<PlistValue> setting(const std::string& key) override {
    auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    return PlistValue(found->second);
  }
  void removeSetting(const std::string& key) override { settings.erase(key); }
  std::map<std::string, int64_t> settings;
};

class PackageStoreTest : public ::testing::Test {
 protected:
  // The indexes must be given before preparing, since there is no package to supply them. Reusing
  // index_ and space_ lets a later store find records at the positions an earlier one entered.
  std::shared_ptr<SettingsStore> opened(uint64_t mode, std::map<std::string, int64_t> settings = {}) {
    auto store = SettingsStore::make(folder_.path(), std::move(settings));
    store->useIndexes(index_, space_);
    store->prepareWithMode(mode);
    return store;
  }
  // The closing sequence for a writer, in this order; stores opened for reading just call close().
  // Several tests open the next store while the finished one is still in scope, so these calls,
  // not the destructor, have to end the first session.
  static void finish(PackageStore& store) {
    store.willShutdownFinish(true);
    store.commit();
    store.close();
    store.promoteDeferringCleanup(nullptr);
  }
  // Collected in a set because directory iteration has no defined order.
  std::set<std::string> folderNames() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::string dataPath() const { return folder_.at("repository.data"); }

  TemporaryFolder folder_;
  std::shared_ptr<testing::PackageLocationsStandIn> index_ = std::make_shared<testing::PackageLocationsStandIn>();
  // Every record goes to the end of the file, never to a position the store names.
  std::shared_ptr<testing::AppendingSpaceStandIn> space_ = [] {
    auto space = std::make_shared<testing::AppendingSpaceStandIn>();
    space->placesAt = false;
    return space;
  }();
};

TEST_F(PackageStoreTest, NewDataFileIsItsHeaderOnly) {
  auto store = opened(1);
  EXPECT_TRUE(store->packageSink());
  EXPECT_TRUE(store->packageSource());
  finish(*store);
  EXPECT_EQ(std::filesystem::file_size(dataPath()), 48u);
  const std::string bytes = testing::readFile(dataPath());
  // The header content starts 4 bytes into the file, so the legacy session lies at file bytes 36
  // to 39 and the flags at bytes 40 and 41.
  const auto* content = reinterpret_cast<const uint8_t*>(bytes.data()) + 4;
  EXPECT_EQ(loadBigEndian32(content + PackageStore::kLegacyLastSessionOffset), 0u);
  EXPECT_EQ(loadBigEndian16(content + PackageStore::kDataFlagsOffset), 0u);
  EXPECT_EQ(folderNames(), std::set<std::string>{"repository.data"});
}

TEST_F(PackageStoreTest, FlagsAndLegacySessionReachTheHeader) {
  auto store = opened(1);
  store->addFlags(PackageStore::kDataFlagSelfMendingPoint);
  // 6 asks for both 2 and 4. With just 2 set, 2 & 6 gives 2, not 6, so a partial match answers
  // false.
  EXPECT_FALSE(store->hasFlags(6));
  store->addFlags(PackageStore::kDataFlagRefillFreeSpace | PackageStore::kDataFlagGarbageCollectionDue);
  EXPECT_TRUE(store->hasFlags(6));
  // The flags go from 7 to 6 here, the value expected in the header below.
  store->removeFlags(PackageStore::kDataFlagGarbageCollectionDue);
  store->setLegacyLastSession(12);
  // The smaller value must not replace the 12 already kept.
  store->setLegacyLastSession(5);
  EXPECT_EQ(store->legacyLastSession(), 12u);
  finish(*store);

  const std::string bytes = testing::readFile(dataPath());
  const auto* content = reinterpret_cast<const uint8_t*>(bytes.data()) + 4;
  EXPECT_EQ(loadBigEndian32(content + PackageStore::kLegacyLastSessionOffset), 12u);
  EXPECT_EQ(loadBigEndian16(content + PackageStore::kDataFlagsOffset), 6u);

  auto reread = opened(2);
  EXPECT_EQ(reread->dataFlags(), 6u);
  EXPECT_EQ(reread->legacyLastSession(), 12u);
  EXPECT_FALSE(reread->packageSink());
  reread->close();
}

TEST_F(PackageStoreTest, RecordsWrittenThroughTheStoreReadBackAfterReopening) {
  std::vector<std::vector<uint8_t>> blocks;
  {
    auto store = opened(1);
    for (int i = 0; i < 5; ++i) {
      // Lengths run from 1000 to 1032 in steps of 8 and each block has its own fill byte, so
      // records mixed up by number would not compare equal.
      blocks.emplace_back(1000 + i * 8, uint8_t(i + 1));
      blocks.back()[3] = 0x77;
      NewDataPackage record(store->packageSink()->envelopeSink());
      record.setData(blocks.back().data(), blocks.back().size());
      store->writePackage(record);
    }
    finish(*store);
  }
  auto reader = opened(2);
  // The test index numbers new records from 1, so record n holds blocks[n - 1].
  for (uint32_t n = 1; n <= 5; ++n) {
    auto record = std::dynamic_pointer_cast<DataPackage>(reader->package(n, kPackageTypeData));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->equalsData(blocks[n - 1].data(), blocks[n - 1].size()));
  }
  EXPECT_THROW(reader->package(9), KLException);
  reader->close();

  // Replacing a record keeps the committed one intact when the file changes in place.
  auto writer = opened(4);
  ASSERT_TRUE(writer->packageSink());
  // The sink works in place exactly when no scribble file is in use; the checks further down
  // depend on which of the two applies.
  EXPECT_EQ(writer->packageSink()->changesInPlace(), !writer->scribbleController()->scribbling());
  const uint64_t before = index_->positionOfPackage(2);
  std::vector<uint8_t> replacement(600, 0x42);
  NewDataPackage record(writer->packageSink()->envelopeSink());
  record.setNumber(2);
  record.setData(replacement.data(), replacement.size());
  writer->replacePackage(record, true, false);
  // Read through the writer before anything is committed, so the index must already lead to the
  // new bytes.
  auto readBack = std::dynamic_pointer_cast<DataPackage>(writer->package(2));
  ASSERT_TRUE(readBack);
  EXPECT_TRUE(readBack->equalsData(replacement.data(), replacement.size()));
  // Changing in place, the new record must go elsewhere and the old position be given back,
  // although 600 bytes would fit where 1008 were.
  if (writer->packageSink()->changesInPlace()) {
    EXPECT_NE(index_->positionOfPackage(2), before);
    EXPECT_EQ(space_->freed.count(before), 1u);
  }
  writer->erasePackage(3);
  EXPECT_THROW(writer->package(3), KLException);
  finish(*writer);
}

TEST_F(PackageStoreTest, CorrectionCodesFollowTheSettings) {
  struct Case {
    const char* name;
    std::map<std::string, int64_t> settings;
    bool companions;
  };
  // Level 4 without a scheme yields codes, while scheme 1 at the same level yields none.
  const std::vector<Case> cases = {
      {"level 4", {{"CorrectionCodeLevel", 4}}, true},
      {"other scheme", {{"CorrectionCodeLevel", 4}, {"CorrectionCodeScheme", 1}}, false},
      {"no level", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty folder, or companions from the case before would be counted. The
    // index and space carry over, which does no harm as no records are written.
    std::filesystem::remove_all(folder_.path());
    std::filesystem::create_directory(folder_.path());
    auto store = opened(1, c.settings);
    EXPECT_EQ(std::dynamic_pointer_cast<CorrectedFileContent>(store->content()) != nullptr, c.companions);
    finish(*store);
    EXPECT_EQ(folderNames().size() > 1, c.companions);
  }
}

TEST_F(PackageStoreTest, RemovingTheCodesDeletesCompanionsAndSettings) {
  auto store = opened(1, {{"CorrectionCodeLevel", 4}});
  finish(*store);
  // Without companions at this point the removal below would pass without proving anything.
  ASSERT_GT(folderNames().size(), 1u);
  // Both keys are present so that the removal has to erase the scheme as well as the level.
  auto remover = opened(PackageStore::kPrepareRemoveCodes | 0x4, {{"CorrectionCodeLevel", 4}, {"CorrectionCodeScheme", 0}});
  EXPECT_TRUE(remover->settings.empty());
  EXPECT_FALSE(std::dynamic_pointer_cast<CorrectedFileContent>(remover->content()));
  finish(*remover);
  EXPECT_EQ(folderNames(), std::set<std::string>{"repository.data"});
}

// The data file inside a real archive package, with its package index and free-space map.
TEST(PackageStoreArchiveTest, ReplacingACommittedRecordLeavesItsBytesAndReopensConsistently) {
  TemporaryFolder folder;
  auto created = RepositoryPackage::makeCreatingRepository("archive", folder.path());
  created->prepareWithMode(PreparationMode::kCreateArchive);
  created->finish();
  created->close();
  const std::string archive = folder.at("archive");

  // Runs the work in a complete session of its own, so what one call writes is committed before
  // the next call opens the archive.
  auto write = [&](const std::function<void(PackageStore&)>& work) {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive);
    package->prepareWithMode(PreparationMode::kCapture);
    work(*package->packageStore());
    package->finish();
    package->close();
  };
  auto block = [](uint8_t seed, size_t length) {
    std::vector<uint8_t> bytes(length);
    // The shift breaks the repetition every 256 bytes that i * 29 alone would have: with seed 1,
    // byte 0 is 17 and byte 256 is 25.
    for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(seed * 17 + i * 29 + (i >> 5));
    return bytes;
  };
  std::vector<uint32_t> numbers;
  write([&](PackageStore& store) {
    for (uint8_t i = 0; i < 4; ++i) {
      auto data = block(i, 4000);
      NewDataPackage record(store.packageSink()->envelopeSink());
      record.setData(data.data(), data.size());
      store.writePackage(record);
      // The numbers are taken from the records rather than assumed to start at 1, as the package
      // assigns them.
      numbers.push_back(record.number());
    }
  });
  uint64_t oldPosition = 0;
  std::string committed;
  write([&](PackageStore& store) {
    auto index = store.packageSource()->packageIndex();
    // A failed assertion returns from this lambda alone; the session is still finished and closed,
    // and the test goes on.
    ASSERT_TRUE(index);
    oldPosition = index->positionOfPackage(numbers[1]);
    // Read from the file itself, not through the store, to capture the committed bytes: 4016,
    // which is 16 more than the block's length.
    committed = testing::readFile(archive + "/repository.data").substr(oldPosition, 4016);
    // Shorter than the 4000 bytes it replaces, so lack of room cannot be what moves the record.
    auto data = block(9, 3000);
    NewDataPackage record(store.packageSink()->envelopeSink());
    record.setNumber(numbers[1]);
    record.setData(data.data(), data.size());
    store.replacePackage(record, true, false);
    store.erasePackage(numbers[2]);
    if (store.packageSink()->changesInPlace()) {
      EXPECT_NE(index->positionOfPackage(numbers[1]), oldPosition);
      // Checked while the session is still open: the committed bytes must survive until the new
      // state is committed.
      EXPECT_EQ(testing::readFile(archive + "/repository.data").substr(oldPosition, 4016), committed);
    }
  });

  auto reader = RepositoryPackage::makeWithRepositoryPath(archive);
  reader->prepareWithMode(PreparationMode::kRestore);
  auto& store = *reader->packageStore();
  // The untouched records on either side of the changed ones; i serves both as the place in
  // numbers and as the block's seed.
  for (size_t i : {size_t(0), size_t(3)}) {
    auto record = std::dynamic_pointer_cast<DataPackage>(store.package(numbers[i], kPackageTypeData));
    ASSERT_TRUE(record);
    auto expected = block(uint8_t(i), 4000);
    EXPECT_TRUE(record->equalsData(expected.data(), expected.size()));
  }
  auto replaced = std::dynamic_pointer_cast<DataPackage>(store.package(numbers[1], kPackageTypeData));
  ASSERT_TRUE(replaced);
  auto expected = block(9, 3000);
  EXPECT_TRUE(replaced->equalsData(expected.data(), expected.size()));
  // Caught by hand because the reason is compared too, so a different failure of the read does not
  // count as success.
  try {
    store.package(numbers[2]);
    ADD_FAILURE() << "an erased record was read";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "unassigned package number");
  }
  reader->close();
}

}  // namespace
}  // namespace kavrell
