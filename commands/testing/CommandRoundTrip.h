// Helpers for the tests that take folders through the archive commands themselves: an
// archive made by the create command, a capture command run to its end with its options,
// recall and restore commands over chosen layers and item lists, and what the archive
// holds afterwards (its layers, its data records, its files byte for byte).
//
// The folders live outside the places every capture leaves out (the contents of /tmp
// are among them): in a fresh folder beside the test program, or below the folder that
// KAVRELL_ROUND_TRIP_DIR names. Captures name only those folders, and restores only item
// lists inside them, never a whole volume (the captured volume is the root file system).
//
// Use: derive a fixture from CommandRoundTripTest; call makeArchive() once, then
// capture(), recall(), restore(). Single-threaded apart from the commands' own threads.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands/CaptureCommand.h"
#include "commands/CreateRepositoryCommand.h"
#include "commands/EncryptCommand.h"
#include "commands/RecallCommand.h"
#include "commands/RestoreCommand.h"
#include "commands/testing/ArchiveCommandFixture.h"
#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/WBPath.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/Dispatch.h"
#include "platform/testing/TestSupport.h"
#include "processing/testing/SampleTree.h"
#include "processing/testing/TreeComparison.h"
#include "catalog/layer/ArbitraryLayerPicker.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/DataHash.h"
#include "repository/package/DataPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/sets/PackageNumberEnumerator.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell::testing {

// The data home whose key files this process reads, for a child started afresh. Its
// locations may have been fixed by an earlier test of the same process under another
// environment; the child must keep its keys where this process looks for them.
inline std::string dataHomeOfThisProcess() {
  const std::string library = KLPath::userLibraryPath()->path();
  const std::string suffix = "/kavrell/Library";
  if (library.ends_with(suffix)) return library.substr(0, library.size() - suffix.size());
  ADD_FAILURE() << "unexpected user library " << library;
  return library;
}

// A fresh folder outside /tmp, removed with everything in it when the object goes.
class RoundTripFolder {
 public:
  RoundTripFolder() {
    std::filesystem::path parent;
    if (const char* given = std::getenv("KAVRELL_ROUND_TRIP_DIR"); given && *given) {
      parent = std::filesystem::absolute(given);
    } else {
      parent = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "round-trips";
    }
    std::filesystem::create_directories(parent);
    std::string pattern = (parent / "trip-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ~RoundTripFolder() {
    std::error_code ignored;  // a destructor must not throw; a leftover folder is harmless
    std::filesystem::remove_all(path_, ignored);
  }
  RoundTripFolder(const RoundTripFolder&) = delete;
  RoundTripFolder& operator=(const RoundTripFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an engine preference for the life of the object (in memory only).
class ScopedHelperPreference {
 public:
  ScopedHelperPreference(std::string key, const PlistValue& value) : key_(std::move(key)) {
    WBUserPreferences::sharedPreferences()->setValue(value, key_, RepositoryCommand::kHelperDomain);
  }
  ~ScopedHelperPreference() {
    WBUserPreferences::sharedPreferences()->setValue(PlistValue(), key_, RepositoryCommand::kHelperDomain);
  }
  ScopedHelperPreference(const ScopedHelperPreference&) = delete;
  ScopedHelperPreference& operator=(const ScopedHelperPreference&) = delete;

 private:
  std::string key_;
};

// What a capture command is given besides its targets.
struct CaptureSetup {
  bool deferDeDup = false;
  bool ignoreHistory = false;
  // On by default: the tests walk the live folders (the root file system of a test
  // machine may take snapshots, which would only slow the tests down).
  bool disableSnapshots = true;
  bool postVerify = false;
};

// A layer as the layer index lists it.
struct LayerFacts {
  uint32_t session = 0;
  bool incomplete = false;
};

// The count of data records of the archive by their bytes.
using DataRecordCounts = std::map<std::vector<uint8_t>, int>;

class CommandRoundTripTest : public ArchiveCommandTest {
 protected:
  static void SetUpTestSuite() {
    ArchiveCommandTest::SetUpTestSuite();
    // The archives here are small; how full the test machine's disk is must not decide
    // whether they may be re-encoded.
    EncryptCommand::setReservedCapacityShareForTesting(0);
    // Run by hand (ctest sets it), the commands still keep away from the user's library.
    if (!std::getenv("XDG_DATA_HOME")) {
      const auto home = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "round-trips" / "home";
      std::filesystem::create_directories(home);
      ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    }
  }

  void SetUp() override {
    ArchiveCommandTest::SetUp();
    std::filesystem::create_directories(source());
  }

  // Runs the command on its own thread until it replies, serving the main queue in the
  // meantime as the engine's main thread does (layers load their record sets there);
  // none for success, else the exception the command ended with.
  static std::optional<KLException> runToEnd(const std::shared_ptr<Command>& command,
                                             std::chrono::seconds limit = std::chrono::seconds(240)) {
    std::future<Command::ExceptionData> answered = startWithReply(command);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (answered.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      drainMainQueue();
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the command did not end in time";
        return KLException("Test", "no reply");
      }
    }
    auto data = answered.get();
    // The run thread logs its last lines after the reply; they belong to this test.
    EXPECT_TRUE(waitUntil(
        [&] {
          drainMainQueue();
          return command->finished();
        },
        std::chrono::milliseconds(10000)));
    if (!data) return std::nullopt;
    return exceptionFromData(*data);
  }

  std::string archive() const { return place_.at("archive.varnia"); }
  std::string source() const { return place_.at("source"); }
  std::string at(const std::string& relative) const { return source() + "/" + relative; }

  // Makes the archive with the create command.
  void makeArchive() {
    auto command = CreateRepositoryCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    auto failure = runToEnd(command);
    ASSERT_FALSE(failure) << failure->what();
  }

  // Fills the (empty) source folder with every kind of item a capture must carry.
  SampleTree makeSampleSource() { return SampleTree::build(source()); }

  // A capture command for the targets with the setup, not yet run.
  std::shared_ptr<CaptureCommand> captureCommand(const std::vector<std::string>& targets,
                                                 const CaptureSetup& setup = {}) {
    auto command = CaptureCommand::make();
    configureCapture(*command, targets, setup);
    return command;
  }
  void configureCapture(CaptureCommand& command, const std::vector<std::string>& targets,
                        const CaptureSetup& setup = {}) {
    command.setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    for (const auto& target : targets) command.addTargetPath(WBPath::pathWithPath(target));
    command.setDeferDeDup(setup.deferDeDup);
    command.setIgnoreHistory(setup.ignoreHistory);
    command.setDisableSnapshots(setup.disableSnapshots);
    command.setPostVerify(setup.postVerify);
  }
  // Captures the targets (the source folder when none are given); the exception the
  // command ended with, if any.
  std::optional<KLException> capture(std::vector<std::string> targets = {}, const CaptureSetup& setup = {}) {
    if (targets.empty()) targets.push_back(source());
    return runToEnd(captureCommand(targets, setup));
  }

  // The item list that names the item at the path: any owner, any volume, then the
  // path's components below the root of its mount.
  static std::string itemList(const std::string& path) {
    auto volume = WBVolumeInfo::volumeInfoForPath(path);
    std::filesystem::path relative = std::filesystem::path(path).lexically_relative(volume ? volume->path() : "/");
    std::string list = "*:*";
    for (const auto& part : relative) list += ":" + part.string();
    return list;
  }

  // Layer numbers are 1-based; -1 is the newest.
  static std::shared_ptr<LayerPicker> layers(int64_t first, int64_t last) {
    return NumberedLayerPicker::layerPickerWithLayerNumber(first, last);
  }
  static std::shared_ptr<LayerPicker> layerIndexes(IndexSet indexes) {
    return std::make_shared<ArbitraryLayerPicker>(std::move(indexes));
  }

  // Recalls the items (paths of captured items) as they stood in the picked layers into
  // the destination folder.
  std::optional<KLException> recall(const std::string& destination, const std::vector<std::string>& items,
                                    std::shared_ptr<LayerPicker> picker = layers(1, -1), bool includeDeleted = false) {
    auto command = RecallCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    command->setRecallPath(destination);
    for (const auto& item : items) command->addNodeIdentifiedByString(itemList(item));
    command->setLayerPicker(std::move(picker));
    command->setIncludeDeleted(includeDeleted);
    return runToEnd(command);
  }
  // Recalls the source folder into a new empty folder named `name`; the recalled copy
  // of the source folder (empty when the recall failed).
  std::string recallSource(const std::string& name, std::shared_ptr<LayerPicker> picker = layers(1, -1),
                           bool includeDeleted = false) {
    const std::string destination = place_.at(name);
    std::filesystem::remove_all(destination);
    std::filesystem::create_directories(destination);
    auto failure = recall(destination, {source()}, std::move(picker), includeDeleted);
    EXPECT_FALSE(failure) << "recall into " << name << ": " << failure->what();
    return failure ? std::string() : destination + "/" + std::filesystem::path(source()).filename().string();
  }

  // Restores the items in place as they stood in the picked layers (the range must begin
  // at the first layer).
  std::optional<KLException> restore(const std::vector<std::string>& items, std::shared_ptr<LayerPicker> picker,
                                     bool includeDeleted = false) {
    auto command = RestoreCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    for (const auto& item : items) command->addNodeIdentifiedByString(itemList(item));
    command->setLayerPicker(std::move(picker));
    command->setIncludeDeleted(includeDeleted);
    return runToEnd(command);
  }

  // A copy of a folder as it stands, with every item's metadata (cp -a).
  void keepCopy(const std::string& folder, const std::string& name) {
    std::filesystem::remove_all(place_.at(name));
    const std::string command = "cp -a '" + folder + "' '" + place_.at(name) + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // The differences between two trees; the archive keeps times in steps of 1/65536 s.
  static std::vector<std::string> differences(const std::string& expected, const std::string& actual) {
    TreeComparison::Options options;
    options.timeSlackNanos = 1000000000 / 65536 + 1;
    return TreeComparison::compare(expected, actual, options);
  }
  void expectSameTree(const std::string& expected, const std::string& actual, const std::string& what) {
    ASSERT_FALSE(actual.empty()) << what << ": nothing to compare";
    const auto lines = differences(expected, actual);
    EXPECT_TRUE(lines.empty()) << what << " differs:\n" << TreeComparison::describe(lines);
  }

  // The archive's layers, oldest first (the archive opened for reading).
  std::vector<LayerFacts> layerFacts() const {
    std::vector<LayerFacts> facts;
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    for (const auto& layer : package->layerSet()->layers()) facts.push_back({layer->sessionNumber(), layer->incomplete()});
    package->close();
    return facts;
  }

  // Every data record of the archive, counted by its bytes, and how many records the
  // data hash still has to take in.
  void dataRecords(DataRecordCounts& counts, int64_t& unhashed) const {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    auto numbers = package->packageIndex()->dataPackageSet();
    auto enumerator = numbers->packageEnumerator();
    auto source = package->packageStore()->packageSource();
    for (uint32_t number = enumerator->nextPackage(); number != 0xFFFFFFFFu; number = enumerator->nextPackage()) {
      auto record = std::dynamic_pointer_cast<DataPackage>(source->package(number, kPackageTypeData));
      if (!record) continue;
      counts[std::vector<uint8_t>(record->data(), record->data() + record->length())] += 1;
    }
    unhashed = package->dataHash() ? package->dataHash()->unhashedPackageCount() : -1;
    package->close();
  }

  // Every file of the archive's package with its bytes.
  std::map<std::string, std::string> archiveFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(archive())) {
      if (!entry.is_regular_file()) continue;
      files[entry.path().lexically_relative(archive()).string()] = readFile(entry.path().string());
    }
    return files;
  }

  // Lines of the log that hold the text.
  bool logHas(const std::string& text) { return log_.logger()->text().find(text) != std::string::npos; }

  RoundTripFolder place_;
};

}  // namespace kavrell::testing
