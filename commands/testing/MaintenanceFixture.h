// Helpers of the tests of the archive maintenance passes: an archive with a source folder
// captured into it the way the capture does (with or without de-duplication deferred),
// an archive command that runs one pass, and views of what the archive holds afterwards
// (assigned record numbers, layer references, data hash entries, data flags, the newest
// layers restored into a folder).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/CaptureCommand.h"
#include "commands/CreateRepositoryCommand.h"
#include "commands/testing/ArchiveCommandFixture.h"
#include "foundation/WBDirectory.h"
#include "platform/Dispatch.h"
#include "processing/RestoreContext.h"
#include "processing/RestoreProcessor.h"
#include "processing/testing/CaptureDriver.h"
#include "processing/testing/WalkRecorder.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/DataHash.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageIndexEnumerator.h"

namespace kavrell::testing {

class MaintenanceTest : public ArchiveCommandTest {
 protected:
  using Numbers = std::set<uint32_t>;

  void SetUp() override {
    archive_ = createArchive();
    std::filesystem::create_directories(source());
  }

  // Replaces the test's archive with an empty one whose correction codes have the level.
  void makeArchiveAtLevel(int64_t level) {
    std::filesystem::remove_all(archive_);
    PlistDictionary settings;
    settings[RepositoryPackage::kCorrectionCodeSchemeKey] = PlistValue(int64_t(0));
    settings[RepositoryPackage::kCorrectionCodeLevelKey] = PlistValue(level);
    auto package = CreateRepositoryCommand::createPackageAtPath(archive_, settings);
    package->finish();
    package->close();
  }

  // The last folder record of the session below the volume's top (classes: assigned()).
  static std::shared_ptr<DirectoryPackage> folderRecordOfSession(RepositoryPackage& package,
                                                                 const std::map<uint32_t, uint32_t>& classes,
                                                                 uint32_t session) {
    std::shared_ptr<DirectoryPackage> found;
    for (const auto& [number, packageClass] : classes) {
      if (packageClass != kPackageClassDirectory) continue;
      auto folder = std::dynamic_pointer_cast<DirectoryPackage>(
          package.packageStore()->packageSource()->package(number, kPackageTypeDirectory));
      if (folder && folder->sessionNumber() == session && folder->directory()->count() > 1) found = folder;
    }
    return found;
  }

  std::string source() const { return folder_.at("source"); }
  std::string at(const std::string& name) const { return source() + "/" + name; }

  void writeFile(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(at(name)).parent_path());
    std::ofstream out(at(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // Bytes that repeat no block of themselves, different for each seed.
  static std::vector<uint8_t> noise(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (auto& byte : bytes) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      byte = uint8_t(state >> 24);
    }
    return bytes;
  }

  // Three layers made by the capture command itself (a record for the volume's root above
  // the captured folder, files carried over, a deleted file and folder).
  void captureThreeLayersWithTheCaptureCommand() {
    ::setenv("XDG_DATA_HOME", folder_.at("home/data").c_str(), 0);
    ::setenv("KAVRELL_LOCAL_ROOT", folder_.at("home/local").c_str(), 0);
    auto capture = [&] {
      auto command = CaptureCommand::make();
      command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
      command->addTargetPath(WBPath::pathWithPath(source()));
      command->setDisableSnapshots(true);
      const auto failure = runToEnd(command, std::chrono::seconds(120));
      ASSERT_FALSE(failure) << failure->reason();
    };
    writeFile("a", noise(30000, 1));
    writeFile("folder/b", noise(20000, 2));
    capture();
    writeFile("folder/b", noise(12000, 9));
    writeFile("later/deeper/d", noise(7000, 10));
    capture();
    std::filesystem::remove(at("a"));
    std::filesystem::remove_all(at("later/deeper"));
    capture();
  }

  // Captures the source folder into a new layer; with de-duplication deferred the data
  // hash is not opened and the new data records are listed as unhashed.
  CaptureResult captureSource(bool deferred = false) {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
    package->prepareWithMode(deferred ? CaptureCommand::kDeferredDeDupPreparationMode
                                      : PreparationMode::captureWithDataHash());
    CaptureOptions options;
    options.disableScanning = deferred;
    CaptureResult result;
    try {
      result = captureFolder(package, source(), options);
      // The hash is not open: the capture command keeps its list of unhashed records
      // itself, as done here.
      if (deferred) package->dataHash()->willShutdownFinish(true);
    } catch (...) {
      package->close();
      throw;
    }
    package->close();
    EXPECT_TRUE(result.layer);
    EXPECT_FALSE(result.softException);
    return result;
  }

  // Runs an archive command over the archive opened with the word; its work is `work`.
  std::optional<KLException> runPass(uint64_t mode, std::function<void(ProbeCommand&)> work) {
    auto command = ProbeCommand::make();
    command->mode = mode;
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    command->work = std::move(work);
    // The layers load their references through the main queue: serve it while waiting.
    std::future<Command::ExceptionData> answered = startWithReply(command);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (answered.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      drainMainQueue();
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the pass did not end in time";
        return KLException("Test", "no reply");
      }
    }
    auto data = answered.get();
    EXPECT_TRUE(waitUntil([&] { return command->finished(); }, std::chrono::milliseconds(10000)));
    if (!data) return std::nullopt;
    return exceptionFromData(*data);
  }
  std::optional<KLException> collectGarbage() {
    return runPass(PreparationMode::captureWithDataHash(), [](ProbeCommand& c) { c.collectGarbage(); });
  }

  // Opens the archive with the word while the callback looks at it.
  void inspect(const std::function<void(const RepositoryPackage::Ref&)>& look,
               uint64_t mode = PreparationMode::kRestore) const {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
    package->prepareWithMode(mode);
    try {
      look(package);
    } catch (...) {
      package->close();
      throw;
    }
    package->close();
  }

  // Every assigned record number with its class.
  std::map<uint32_t, uint32_t> assigned() const {
    std::map<uint32_t, uint32_t> numbers;
    inspect([&](const RepositoryPackage::Ref& package) {
      PackageIndexEnumerator enumerator(package->packageIndex());
      while (enumerator.next()) {
        if (enumerator.isAssigned()) numbers[enumerator.number()] = enumerator.packageClass();
      }
    });
    return numbers;
  }
  // The file record numbers by name.
  std::map<std::string, uint32_t> fileRecords() const {
    std::map<std::string, uint32_t> files;
    inspect([&](const RepositoryPackage::Ref& package) {
      for (const auto& [number, packageClass] : assigned()) {
        if (packageClass != kPackageClassFile) continue;
        auto file = package->packageStore()->packageSource()->package(number, kPackageTypeFile);
        files[std::dynamic_pointer_cast<FilePackage>(file)->name()] = number;
      }
    });
    return files;
  }
  static Numbers numbersOf(const std::map<uint32_t, uint32_t>& assigned) {
    Numbers numbers;
    for (const auto& [number, packageClass] : assigned) numbers.insert(number);
    return numbers;
  }
  static Numbers numbersOf(const PackageNumberSet& set) {
    auto all = set.allPackages();
    return Numbers(all.begin(), all.end());
  }

  // The package references of each layer, oldest first.
  std::vector<Numbers> layerReferences() const {
    std::vector<Numbers> references;
    inspect([&](const RepositoryPackage::Ref& package) {
      for (const auto& layer : package->layerSet()->layers()) references.push_back(numbersOf(*layer->packageReferences()));
    });
    return references;
  }

  uint16_t dataFlags() const {
    uint16_t flags = 0;
    inspect([&](const RepositoryPackage::Ref& package) { flags = package->packageStore()->dataFlags(); });
    return flags;
  }
  // Sets data flags (garbage collection due: 1) and commits.
  void addDataFlags(uint16_t flags) const {
    inspect(
        [&](const RepositoryPackage::Ref& package) {
          package->packageStore()->addFlags(flags);
          package->packageStore()->setDirty(true);
          package->finish();
        },
        PreparationMode::captureWithDataHash());
  }
  // Keeps only the layers at the given positions, as deleting the others does.
  void keepLayers(const std::vector<size_t>& positions) const {
    inspect(
        [&](const RepositoryPackage::Ref& package) {
          auto all = package->layerSet()->layers();
          for (const auto& layer : all) layer->growStumps();
          std::vector<std::shared_ptr<LayerSession>> kept;
          for (size_t position : positions) kept.push_back(all.at(position));
          package->layerSet()->setLayers(kept);
          package->finish();
        },
        PreparationMode::captureWithDataHash());
  }

  // The record numbers of the data hash (table and cache) and the unhashed list.
  struct HashView {
    std::multimap<uint64_t, uint32_t> hashed;  // checksum -> record
    std::vector<std::pair<uint64_t, uint32_t>> unhashed;
  };
  HashView hashView() const {
    HashView view;
    inspect(
        [&](const RepositoryPackage::Ref& package) {
          auto hash = package->dataHash();
          for (uint32_t slot = 0; slot < hash->hashSize(); ++slot) {
            auto entry = hash->readFileEntryAtIndex(slot);
            if (entry.package != 0) view.hashed.emplace(entry.checksum, entry.package);
          }
          for (uint32_t index = 0; index < hash->cacheCount(); ++index) {
            auto entry = hash->readCacheEntryAtIndex(index);
            if (entry.package != 0) view.hashed.emplace(entry.checksum, entry.package);
          }
          const int64_t count = hash->unhashedPackageCount();
          if (count > 0) {
            hash->processUnhashedEntries({0, uint64_t(count)}, [&](uint32_t number, uint64_t checksum, uint64_t) {
              view.unhashed.emplace_back(checksum, number);
              return false;
            });
          }
        },
        PreparationMode::captureWithDataHash());
    return view;
  }
  static Numbers hashedNumbers(const HashView& view) {
    Numbers numbers;
    for (const auto& [checksum, number] : view.hashed) numbers.insert(number);
    return numbers;
  }

  // Restores the source folder as all layers composited show it into a new folder.
  std::string restoreAll(const std::string& name) const {
    const std::string destination = folder_.at(name);
    std::filesystem::create_directories(destination);
    inspect([&](const RepositoryPackage::Ref& package) {
      auto root = package->layerSet()->compositeAllLayers();
      auto volumes = root ? root->volumeNodes() : LayerNodeArray{};
      ASSERT_EQ(volumes.size(), 1u);
      auto volume = std::dynamic_pointer_cast<LayerContainerNode>(volumes.front());
      auto delegate = std::make_shared<CountingDelegate>();
      auto context = std::make_shared<RestoreContext>(delegate, package);
      context->startStats();
      context->createStatusReporters();
      auto processor =
          CatalogProcessor::make<RestoreProcessor>(WBDirectory::directoryWithPath(destination), volume, context);
      processor->setDelegate(delegate);
      processor->process();
      EXPECT_EQ(context->stats()->fileFailures() + context->stats()->directoryFailures(), 0u);
    });
    return destination;
  }
  // The regular files below a folder with their bytes, by relative path.
  static std::map<std::string, std::string> filesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file() && !entry.is_symlink())
        files[std::filesystem::relative(entry.path(), folder).string()] = readFile(entry.path().string());
    }
    return files;
  }
  static void expectEqualTrees(const std::string& expected, const std::string& restored) {
    const auto want = filesBelow(expected), got = filesBelow(restored);
    EXPECT_EQ(want.size(), got.size());
    for (const auto& [name, bytes] : want) {
      auto found = got.find(name);
      if (found == got.end()) {
        ADD_FAILURE() << name << " was not restored";
      } else {
        EXPECT_TRUE(found->second == bytes) << name << " came back with other bytes";
      }
    }
  }

  // Whether a written log line holds the text.
  bool logged(const std::string& text) {
    for (const auto& line : log_.logger()->flushed()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string archive_;
};

}  // namespace kavrell::testing
