// The combine command on archives whose layers were captured for several owners and
// volumes: earlier items take the identity of the one that comes last in time, a layer
// both share is split, every layer recalls its items as before under the new identity,
// refused requests change nothing, and every archive verifies afterwards.
//
// Two volumes come from two file systems: the temporary folder's and the memory file
// system at /dev/shm (the tests that need both are skipped where it is missing).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/layer/ArbitraryLayerPicker.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/IndexSet.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "catalog/layer/RepairedStatistics.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/SessionStatistics.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "commands/CombineCommand.h"
#include "commands/CombineItem.h"
#include "commands/MergeCommand.h"
#include "commands/RecallCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/ArchiveCommandFixture.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/testing/TestSupport.h"
#include "processing/testing/CaptureDriver.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Every folder and file below the folder, files with their bytes.
Files filesIn(const std::string& folder) {
  Files files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string relative = entry.path().lexically_relative(folder).string();
    files[relative] = entry.is_regular_file() ? testing::readFile(entry.path().string()) : std::string("<folder>");
  }
  return files;
}

const ClientIdentifierRef kAlice = ClientIdentifier::make("alice", 1);
const ClientIdentifierRef kBob = ClientIdentifier::make("bob", 2);

class CombineCommandTest : public testing::ArchiveCommandTest {
 protected:
  void SetUp() override {
    archive_ = createArchive();
    struct stat tmp {}, shm {};
    if (::stat(folder_.path().c_str(), &tmp) == 0 && ::stat("/dev/shm", &shm) == 0 && tmp.st_dev != shm.st_dev) {
      std::string pattern = "/dev/shm/kavrell-combine-XXXXXX";
      if (::mkdtemp(pattern.data()) != nullptr) otherVolume_ = pattern;
    }
  }
  void TearDown() override {
    std::error_code ignored;
    if (!otherVolume_.empty()) fs::remove_all(otherVolume_, ignored);
  }

  // Fills a folder with the same names each time, their bytes chosen by the seed, and
  // keeps what its "sub" folder holds as state `seed`.
  std::string writeState(const std::string& path, uint32_t seed) {
    fs::remove_all(path);
    fs::create_directories(path + "/sub/deeper");
    auto bytes = [seed](size_t size, uint32_t salt) {
      std::string text(size, '\0');
      for (size_t i = 0; i < size; ++i) text[i] = char((seed * 131 + salt * 17 + i * 7 + (i >> 9)) & 0xFF);
      return text;
    };
    testing::writeFile(path + "/a", bytes(3000 + seed * 97, 1));
    testing::writeFile(path + "/sub/b", bytes(2000 + seed * 31, 2));
    testing::writeFile(path + "/sub/deeper/c", bytes(500 + seed, 3));
    states_[seed] = filesIn(path + "/sub");
    return path;
  }
  // The folder of the volume: the temporary folder's file system, or the other one.
  std::string volumeFolder(bool other) const { return other ? otherVolume_ : folder_.path(); }
  // Captures state `seed` for the owner in a new layer, on the volume chosen, whose top
  // folder it stands as.
  void captureState(uint32_t seed, const ClientIdentifierRef& owner, bool otherVolume) {
    testing::CaptureOptions options;
    options.client = owner;
    const std::string folder = volumeFolder(otherVolume) + "/source-" + std::to_string(seed);
    auto result = testing::captureFolder(archive_, writeState(folder, seed), options);
    ASSERT_TRUE(result.layer);
    ASSERT_FALSE(result.softException);
  }

  void inspect(const std::function<void(const RepositoryPackage::Ref&)>& look) const {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
    package->prepareWithMode(PreparationMode::kRestore);
    try {
      for (const auto& layer : package->layerSet()->layers()) layer->growStumps();
      look(package);
    } catch (...) {
      package->close();
      throw;
    }
    package->close();
  }

  // The identifier of the owner's volume in the composite of every layer, as a selection
  // in the client names it; null when there is none.
  FullyQualifiedIdentifierRef volumeItem(const ClientIdentifierRef& owner, bool otherVolume) const {
    auto live = std::make_shared<const VolumeIdentifier>(*WBVolumeInfo::volumeInfoForPath(volumeFolder(otherVolume)));
    FullyQualifiedIdentifierRef found;
    inspect([&](const RepositoryPackage::Ref& package) {
      auto root = package->layerSet()->compositeAllLayers();
      auto client = root->nodeForClient(owner, false);
      if (!client) return;
      for (const auto& node : client->volumeNodes())
        if (node->matchesIdentifier(PlistValue(PlistObjectRef(live)))) found = node->fullyQualifiedIdentifier();
    });
    return found;
  }
  static FullyQualifiedIdentifierRef ownerItem(const ClientIdentifierRef& owner) {
    return FullyQualifiedIdentifier::make(PlistValue(PlistObjectRef(owner)));
  }
  static FullyQualifiedIdentifierRef ownersVolume(const ClientIdentifierRef& owner, const std::string& volume) {
    return FullyQualifiedIdentifier::make(PlistValue(PlistObjectRef(VolumeIdentifier::makeWithName(volume))),
                                          ownerItem(owner));
  }

  std::optional<KLException> combine(const std::vector<FullyQualifiedIdentifierRef>& items) {
    auto command = CombineCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    for (const auto& item : items) command->addNodeIdentifiedBy(item);
    return runToEnd(command, std::chrono::seconds(240));
  }
  std::optional<KLException> merge(const IndexSet& runs) {
    auto command = MergeCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    command->setLayerPicker(std::make_shared<ArbitraryLayerPicker>(runs));
    return runToEnd(command, std::chrono::seconds(240));
  }
  void expectVerifies() {
    auto verify = VerifyCommand::make();
    verify->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    auto failure = runToEnd(verify, std::chrono::seconds(240));
    EXPECT_FALSE(failure) << failure->what();
  }

  // The "sub" folder of the item recalled as it stood in layers 1 ... through.
  Files recalled(const FullyQualifiedIdentifierRef& volume, int64_t through) {
    const std::string destination = folder_.at("recalled-" + std::to_string(through));
    fs::remove_all(destination);
    fs::create_directories(destination);
    auto command = RecallCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    command->setRecallPath(destination);
    command->addNodeIdentifiedByIDList(volume->fullyQualifiedIdentifierByAppendingIdentifier(PlistValue("sub"))->identifiers());
    command->setLayerPicker(NumberedLayerPicker::layerPickerWithLayerNumber(1, through));
    auto failure = runToEnd(command, std::chrono::seconds(240));
    EXPECT_FALSE(failure) << "recall through layer " << through << ": " << failure->what();
    return filesIn(destination + "/sub");
  }
  // Layers 1 ... n of the volume recall as the states given.
  void expectRecallsAs(const FullyQualifiedIdentifierRef& volume, const std::vector<uint32_t>& states) {
    ASSERT_TRUE(volume);
    for (size_t k = 0; k < states.size(); ++k) {
      EXPECT_EQ(recalled(volume, int64_t(k + 1)), states_.at(states[k]))
          << "through layer " << k + 1 << " should be state " << states[k];
    }
  }

  std::map<std::string, std::string> indexFiles() const {
    std::map<std::string, std::string> files;
    for (const char* name : {"layer.index", "package.index", "fill.index"}) {
      const std::string path = archive_ + "/" + name;
      files[name] = fs::exists(path) ? testing::readFile(path) : std::string();
    }
    return files;
  }

  struct LayerView {
    uint32_t session = 0;
    uint32_t generation = 0;
    bool reorganised = false;
    std::shared_ptr<const SessionStatistics> statistics;
    std::set<uint32_t> owners;  // serial numbers the session record lists
  };
  std::vector<LayerView> layerViews() const {
    std::vector<LayerView> views;
    inspect([&](const RepositoryPackage::Ref& package) {
      for (const auto& layer : package->layerSet()->layers()) {
        LayerView view;
        view.session = layer->sessionNumber();
        view.generation = layer->sliceGeneration();
        auto dates = layer->specialDates();
        view.reorganised = dates && dates->count("reorg") == 1;
        view.statistics = layer->statistics();
        if (auto record = layer->sessionPackage(); record && record->clients())
          for (const auto& client : *record->clients()) view.owners.insert(client->serialNumber());
        views.push_back(view);
      }
    });
    return views;
  }
  // The layers (0-based) that hold the item now.
  std::set<size_t> spanOf(const FullyQualifiedIdentifierRef& item) const {
    std::set<size_t> span;
    inspect([&](const RepositoryPackage::Ref& package) {
      span = CombineItem(item, package, nullptr).layerIndexes();
    });
    return span;
  }

  std::string archive_;
  std::string otherVolume_;  // a folder on another file system; empty when there is none
  std::map<uint32_t, Files> states_;
};

// Two volumes of one owner whose spans share a (merged) layer: the shared layer is split,
// the earlier volume's part going into a new layer just before it, and the later volume
// runs through every layer. Before the first merge the split has no session number free.
TEST_F(CombineCommandTest, VolumesSharingALayerAreCombinedBySplittingIt) {
  if (otherVolume_.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  for (uint32_t seed = 1; seed <= 4; ++seed) ASSERT_NO_FATAL_FAILURE(captureState(seed, kAlice, false));
  for (uint32_t seed = 5; seed <= 6; ++seed) ASSERT_NO_FATAL_FAILURE(captureState(seed, kAlice, true));
  IndexSet lastRun;
  lastRun.addRange({3, 2});  // layers 4-5: the last capture of the old volume, the first of the new
  auto failure = merge(lastRun);
  ASSERT_FALSE(failure) << failure->what();

  const auto oldDisk = volumeItem(kAlice, false);
  const auto newDisk = volumeItem(kAlice, true);
  ASSERT_TRUE(oldDisk && newDisk);
  const auto before = indexFiles();
  failure = combine({newDisk, oldDisk});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Syntax);
  EXPECT_EQ(failure->reason(), CombineCommand::kNoSessionsReason);
  EXPECT_TRUE(before == indexFiles());

  IndexSet firstRun;
  firstRun.addRange({0, 3});  // layers 1-3, the old volume only: the layer before the shared one gets a low number
  failure = merge(firstRun);
  ASSERT_FALSE(failure) << failure->what();
  const auto merged = layerViews();
  ASSERT_EQ(merged.size(), 3u);

  failure = combine({newDisk, oldDisk});  // the target is the later one, not the last given
  ASSERT_FALSE(failure) << failure->what();
  const auto combined = layerViews();
  ASSERT_EQ(combined.size(), 4u);

  // The split layer sits between its neighbours with room on both sides.
  EXPECT_EQ(combined[0].session, merged[0].session);
  EXPECT_EQ(combined[2].session, merged[1].session);
  EXPECT_EQ(combined[3].session, merged[2].session);
  EXPECT_LE(combined[1].session + 2, combined[2].session);
  EXPECT_GE(combined[1].session, combined[0].session + 2);

  // The new layer's statistics are the earlier volume's figures, taken from the shared layer.
  auto split = std::dynamic_pointer_cast<const RepairedStatistics>(combined[1].statistics);
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->repairDate());
  EXPECT_GT(split->itemCount(), 0u);
  EXPECT_GT(split->directoryPackageCount(), 0u);
  EXPECT_EQ(combined[2].statistics->itemCount() + split->itemCount(), merged[1].statistics->itemCount());
  // A merged layer counts no records: what the split takes away stops at 0.
  EXPECT_EQ(merged[1].statistics->directoryPackageCount(), 0u);
  EXPECT_EQ(combined[2].statistics->directoryPackageCount(), 0u);
  EXPECT_EQ(combined[2].statistics->logicalData() + split->logicalData(), merged[1].statistics->logicalData());

  // Every rewritten or new session record is marked; the untouched newest layer is not.
  EXPECT_TRUE(combined[0].reorganised && combined[1].reorganised && combined[2].reorganised);
  EXPECT_FALSE(combined[3].reorganised);
  EXPECT_GT(combined[0].generation, merged[0].generation);
  EXPECT_GT(combined[2].generation, merged[1].generation);

  EXPECT_EQ(spanOf(newDisk), (std::set<size_t>{0, 1, 2, 3}));
  EXPECT_TRUE(spanOf(oldDisk).empty());
  expectRecallsAs(volumeItem(kAlice, true), {3, 4, 5, 6});
  EXPECT_FALSE(volumeItem(kAlice, false));
  expectVerifies();
}

// Owners that follow one another: the earlier owner's layers show the later owner, whose
// identity their session records list; no layer is split.
TEST_F(CombineCommandTest, OwnersFollowingOneAnotherBecomeTheLaterOwner) {
  ASSERT_NO_FATAL_FAILURE(captureState(1, kAlice, false));
  ASSERT_NO_FATAL_FAILURE(captureState(2, kAlice, false));
  ASSERT_NO_FATAL_FAILURE(captureState(3, kBob, false));
  const auto before = layerViews();
  ASSERT_EQ(before.size(), 3u);

  auto failure = combine({ownerItem(kBob), ownerItem(kAlice)});
  ASSERT_FALSE(failure) << failure->what();
  const auto after = layerViews();
  ASSERT_EQ(after.size(), 3u);
  for (size_t k = 0; k < after.size(); ++k) {
    SCOPED_TRACE("layer " + std::to_string(k + 1));
    EXPECT_EQ(after[k].session, before[k].session);
    EXPECT_EQ(after[k].owners, std::set<uint32_t>{2});
    EXPECT_EQ(after[k].reorganised, k < 2);
  }
  EXPECT_EQ(spanOf(ownerItem(kBob)), (std::set<size_t>{0, 1, 2}));
  EXPECT_TRUE(spanOf(ownerItem(kAlice)).empty());
  const auto volume = volumeItem(kBob, false);
  ASSERT_TRUE(volume);
  EXPECT_EQ(spanOf(volume), (std::set<size_t>{0, 1, 2}));
  expectRecallsAs(volume, {1, 2, 3});
  expectVerifies();
}

// Requests the checks refuse: nothing changes, down to the bytes of the index files.
TEST_F(CombineCommandTest, RefusedRequestsChangeNothing) {
  if (otherVolume_.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  ASSERT_NO_FATAL_FAILURE(captureState(1, kAlice, false));
  ASSERT_NO_FATAL_FAILURE(captureState(2, kAlice, true));
  ASSERT_NO_FATAL_FAILURE(captureState(3, kAlice, false));
  ASSERT_NO_FATAL_FAILURE(captureState(4, kBob, true));
  const auto oldDisk = volumeItem(kAlice, false);
  const auto newDisk = volumeItem(kAlice, true);
  const auto bobDisk = volumeItem(kBob, true);
  ASSERT_TRUE(oldDisk && newDisk && bobDisk);
  const auto before = indexFiles();

  struct Refusal {
    const char* name;
    std::vector<FullyQualifiedIdentifierRef> items;
    std::string reason;
  };
  const std::vector<Refusal> refusals = {
      {"one item", {oldDisk}, CombineCommand::reasonForCheckCode(1)},
      {"a folder", {oldDisk->fullyQualifiedIdentifierByAppendingIdentifier(PlistValue("sub")), newDisk},
       CombineCommand::reasonForCheckCode(2)},
      {"an owner and a volume", {ownerItem(kAlice), newDisk}, CombineCommand::reasonForCheckCode(3)},
      {"volumes of two owners", {oldDisk, bobDisk}, CombineCommand::reasonForCheckCode(4)},
      {"overlapping volumes", {oldDisk, newDisk}, CombineCommand::kOverlapReason},
      {"a volume no layer holds", {newDisk, ownersVolume(kAlice, "Ghost")}, "No layer holds "},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    auto failure = combine(refusal.items);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), KLException::Syntax);
    EXPECT_EQ(failure->reason().substr(0, refusal.reason.size()), refusal.reason) << failure->reason();
    EXPECT_TRUE(before == indexFiles());
  }
  expectRecallsAs(oldDisk, {1, 1, 3});
  EXPECT_EQ(recalled(newDisk, 2), states_.at(2));
  expectVerifies();
}

}  // namespace
}  // namespace kavrell
