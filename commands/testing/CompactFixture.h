// The fixture of the compact tests: an archive whose data file lies half in holes (layers
// captured by the capture command, every other one dropped and its records freed by the
// garbage collection that starts a compaction), compactions run to their end or canceled
// after a number of moves, and what a compaction must leave unchanged: the records, the
// recalls of every layer and a verify that passes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/CompactCommand.h"
#include "commands/testing/ReindexFixture.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageStore.h"

namespace kavrell::testing {

// A compaction that cancels itself at its nth pause checkpoint (one per record placed).
class CancelingCompactCommand : public CompactCommand {
 public:
  CancelingCompactCommand(int after) : CompactCommand(Private{}), after_(after) {}
  void pauseCheckpoint() override {
    if (++seen_ == after_) cancelFrom(Command::kCancelSourceUser);
    CompactCommand::pauseCheckpoint();
  }

 private:
  int after_;
  int seen_ = 0;
};

class CompactTest : public ReindexTest {
 protected:
  static void SetUpTestSuite() {
    ReindexTest::SetUpTestSuite();
    CompactCommand::registerInCommandTable();
  }

  // Layers of their own files each (compressible text and noise); every other layer is
  // dropped, and what only it held is garbage the next collection frees.
  void captureLayersAndDropEveryOther(int layers = 6) {
    for (int layer = 0; layer < layers; ++layer) {
      std::filesystem::remove_all(source());
      std::filesystem::create_directories(source());
      for (int file = 0; file < 6; ++file) {
        const uint32_t seed = uint32_t(layer * 100 + file);
        writeFile("f" + std::to_string(file), file % 2 ? noise(60000 + 9000 * file, seed) : text(90000, seed));
      }
      writeFile("folder/small", noise(700, uint32_t(layer * 100 + 99)));
      captureSource();
    }
    std::vector<size_t> kept;
    for (int layer = 1; layer < layers; layer += 2) kept.push_back(size_t(layer));
    keepLayers(kept);
    addDataFlags(PackageStore::kDataFlagGarbageCollectionDue);
  }

  // Lines of words: re-encoding at a compression level shrinks them.
  static std::vector<uint8_t> text(size_t size, uint32_t seed) {
    static const char* const words[] = {"archive ", "layer ", "record ", "hole ", "volume ", "\n"};
    std::vector<uint8_t> bytes;
    uint32_t state = seed * 2654435761u + 1;
    while (bytes.size() < size) {
      state = state * 1103515245u + 12345u;
      for (const char* c = words[(state >> 16) % 6]; *c && bytes.size() < size; ++c) bytes.push_back(uint8_t(*c));
    }
    return bytes;
  }

  // An empty archive in place of the test's one (for the cases of a table); with codes of
  // the level when it is not 0.
  void freshArchive(int64_t codeLevel) {
    if (codeLevel) {
      makeArchiveAtLevel(codeLevel);
      return;
    }
    std::filesystem::remove_all(archive_);
    auto package = CreateRepositoryCommand::createPackageAtPath(archive_, std::nullopt);
    package->finish();
    package->close();
  }

  void setCompactCompressionLevel(int64_t level) {
    inspect(
        [&](const RepositoryPackage::Ref& package) {
          package->setCompactCompressionLevel(level);
          package->finish();
        },
        PreparationMode::captureWithDataHash());
  }

  std::optional<KLException> compact(std::shared_ptr<CompactCommand> command = nullptr) {
    if (!command) command = CompactCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    return runToEnd(command, std::chrono::seconds(240));
  }

  int64_t dataFileLength() const { return int64_t(std::filesystem::file_size(dataFile())); }
  int64_t totalFree() const {
    int64_t free = 0;
    inspect([&](const RepositoryPackage::Ref& package) { free = package->fillMap()->totalFree(); },
            PreparationMode::kRestore | PreparationMode::kFillMapField.place(0x0A));
    return free;
  }
  // The bytes the assigned records occupy.
  int64_t recordBytes() const {
    int64_t bytes = 0;
    inspect([&](const RepositoryPackage::Ref& package) {
      auto source = package->packageStore()->packageSource()->envelopeSource();
      PackageIndexEnumerator enumerator(package->packageIndex());
      while (enumerator.next()) {
        if (enumerator.isAssigned()) bytes += int64_t(source->envelopeAt(enumerator.position())->physicalLength());
      }
    });
    return bytes;
  }
  std::optional<PlistValue> setting(const std::string& key) const {
    std::optional<PlistValue> value;
    inspect([&](const RepositoryPackage::Ref& package) { value = package->settingForKey(key); });
    return value;
  }
};

}  // namespace kavrell::testing
