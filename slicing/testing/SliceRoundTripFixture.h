// What the round trips of an archive through a stack share, whatever holds the stack: the
// three captured layers and each one's recalled tree, and work on the archive inside a
// command opened in a cascade's or a revert's mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/testing/CommandRoundTrip.h"
#include "repository/package/RepositoryPathReference.h"
#include "slicing/StackModelSupport.h"

namespace kavrell::testing {

class SliceRoundTripFixture : public CommandRoundTripTest {
 protected:
  // The mode words of a cascade (components read) and a revert (modify access).
  static constexpr uint64_t kCascadeMode = 0x102A00002;
  static constexpr uint64_t kRevertMode = 0xE24C79E0C;

  static void SetUpTestSuite() {
    CommandRoundTripTest::SetUpTestSuite();
    installStackModelSupport();
  }

  void SetUp() override {
    CommandRoundTripTest::SetUp();
    archivePath_ = archive();
  }

  using ArchiveWork = std::function<void(const std::shared_ptr<RepositoryPackage>&)>;
  // Runs the work on the archive opened with the mode, inside a command; the exception
  // the command ended with, if any.
  std::optional<KLException> onArchive(uint64_t mode, const ArchiveWork& work) {
    auto probe = ProbeCommand::make();
    probe->setRepositoryRef(RepositoryPathReference::referenceToPath(archivePath_));
    probe->mode = mode;
    probe->work = [&](ProbeCommand& command) { work(command.repository()); };
    return runToEnd(probe);
  }
  void withArchive(uint64_t mode, const ArchiveWork& work) {
    auto failure = onArchive(mode, work);
    ASSERT_FALSE(failure) << failure->what();
  }

  // Three layers: the sample tree (with `largeFiles` files of 4 MiB more), then a file
  // added and one changed, then one removed; each layer's tree recalled into original_.
  void captureThreeLayers(int largeFiles = 0) {
    makeArchive();
    makeSampleSource();
    for (int i = 0; i < largeFiles; ++i) {
      SampleTree::writeFile(at("large-" + std::to_string(i)), SampleTree::patternBytes(4 << 20, 500 + i));
    }
    ASSERT_FALSE(capture());
    std::ofstream(at("added.txt")) << "second layer";
    std::ofstream(at(SampleTree::kMidFile), std::ios::app) << "grown in the second layer";
    ASSERT_FALSE(capture());
    std::filesystem::remove(at("added.txt"));
    std::ofstream(at("third.txt")) << std::string(300000, 't');
    ASSERT_FALSE(capture());
    for (int layer = 1; layer <= 3; ++layer) {
      original_.push_back(recallSource("original-" + std::to_string(layer), layers(layer, layer)));
    }
  }

  std::string archivePath_;
  std::vector<std::string> original_;
};

}  // namespace kavrell::testing
