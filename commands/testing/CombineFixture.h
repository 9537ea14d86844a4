// Helpers of the combine command's tests: an archive whose layers are captured for
// chosen owners, on the temporary folder's file system or a second one (the memory file
// system at /dev/shm, where there is one), identifiers of owners and volumes as a
// selection in the client names them, recalls of a volume's "sub" folder through a
// layer, the layers' session records, and the bytes of the index files.
//
// Use: derive a fixture from CombineTest; captureState() fills and captures a folder.
// Single-threaded apart from the commands' own threads.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace kavrell::testing {

using Files = std::map<std::string, std::string>;

// Every folder and file below the folder, files with their bytes.
inline Files filesIn(const std::string& folder) {
  Files files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string relative = entry.path().lexically_relative(folder).string();
    files[relative] = entry.is_regular_file() ? readFile(entry.path().string()) : std::string("<folder>");
  }
  return files;
}

inline const ClientIdentifierRef kAlice = ClientIdentifier::make("alice", 1);
inline const ClientIdentifierRef kBob = ClientIdentifier::make("bob", 2);

class CombineTest : public ArchiveCommandTest {
 protected:
  void SetUp() override {
    archive_ = createArchive();
    struct stat tmp {}, shm {};
    hasOtherVolume_ = ::stat(folder_.path().c_str(), &tmp) == 0 && ::stat("/dev/shm", &shm) == 0 &&
                      tmp.st_dev != shm.st_dev && ::access("/dev/shm", W_OK) == 0;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!otherVolume_.empty()) std::filesystem::remove_all(otherVolume_, ignored);
  }

  // Fills a folder with the same names each time (and `folders` more folders, one file
  // each), their bytes chosen by the seed, and keeps what its "sub" folder holds as
  // state `seed`.
  std::string writeState(const std::string& path, uint32_t seed, size_t folders = 0) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path + "/sub/deeper");
    auto bytes = [seed](size_t size, uint32_t salt) {
      std::string text(size, '\0');
      for (size_t i = 0; i < size; ++i) text[i] = char((seed * 131 + salt * 17 + i * 7 + (i >> 9)) & 0xFF);
      return text;
    };
    writeFile(path + "/a", bytes(3000 + seed * 97, 1));
    writeFile(path + "/sub/b", bytes(2000 + seed * 31, 2));
    writeFile(path + "/sub/deeper/c", bytes(500 + seed, 3));
    for (size_t i = 0; i < folders; ++i) {
      const std::string folder = path + "/sub/many-" + std::to_string(i);
      std::filesystem::create_directories(folder);
      writeFile(folder + "/f", bytes(100 + i, uint32_t(4 + i)));
    }
    states_[seed] = filesIn(path + "/sub");
    return path;
  }
  // The folder of the volume: the temporary folder's file system, or the other one.
  // The folder on the other file system is made on first use (a child killed in a kill
  // test, which never uses it, leaves nothing there).
  std::string volumeFolder(bool other) const {
    if (!other) return folder_.path();
    if (otherVolume_.empty()) {
      std::string pattern = "/dev/shm/kavrell-combine-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no folder in /dev/shm";
      otherVolume_ = pattern;
    }
    return otherVolume_;
  }
  // Captures state `seed` for the owner in a new layer, on the volume chosen, whose top
  // folder it stands as.
  void captureState(uint32_t seed, const ClientIdentifierRef& owner, bool otherVolume, size_t folders = 0) {
    CaptureOptions options;
    options.client = owner;
    const std::string folder = volumeFolder(otherVolume) + "/source-" + std::to_string(seed);
    auto result = captureFolder(archive_, writeState(folder, seed, folders), options);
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
    std::filesystem::remove_all(destination);
    std::filesystem::create_directories(destination);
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
      files[name] = std::filesystem::exists(path) ? readFile(path) : std::string();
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
  bool hasOtherVolume_ = false;       // whether /dev/shm is another, writable file system
  mutable std::string otherVolume_;  // the folder there, once made
  std::map<uint32_t, Files> states_;
};

}  // namespace kavrell::testing
