// A stack's life through the commands, as the recovery tests take it: an archive of
// three captured layers (optionally encrypted), a folder container made by the stack
// utility command and connected to the archive, cascades and reverts run as the cascade
// command, and a new archive carrying the lost archive's identifier to revert into.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/CreateRepositoryCommand.h"
#include "commands/RecallCommand.h"
#include "commands/testing/CommandRoundTrip.h"
#include "foundation/WBBookmarkPath.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/package/RepositoryPathReference.h"
#include "repository/package/RepositoryStatus.h"
#include "slicing/CascadeCommand.h"
#include "slicing/StackModelSupport.h"
#include "slicing/StackUtilityCommand.h"
#include "stacks/StackConfiguration.h"

namespace kavrell::testing {

inline constexpr const char* kStack = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

class StackRecoveryFixture : public CommandRoundTripTest {
 protected:
  static void SetUpTestSuite() {
    CommandRoundTripTest::SetUpTestSuite();
    installStackModelSupport();
  }

  std::string stackPath() const { return place_.at("Offsite.klstack"); }
  std::string recoveredPath() const { return place_.at("elsewhere/recovered.varnia"); }

  // Three layers: the sample tree, then a file added and one grown, then one removed and
  // a larger one added.
  void captureThreeLayers() {
    if (password_) {
      // As the create command makes one, with the key installed before it is finished.
      auto package = CreateRepositoryCommand::createPackageAtPath(archive(), std::nullopt);
      package->security()->installEncryptionKeyWithLength(256, &*password_);
      package->security()->setKeyRecoveryPassphrase(kPassphrase, &*password_);
      package->finish();
      package->close();
    } else {
      makeArchive();
    }
    makeSampleSource();
    if (password_) addMarkedFile();
    ASSERT_NO_FATAL_FAILURE(captureWithPassword());
    std::ofstream(at("added.txt")) << "second layer";
    std::ofstream(at(SampleTree::kMidFile), std::ios::app) << "grown in the second layer";
    ASSERT_NO_FATAL_FAILURE(captureWithPassword());
    std::filesystem::remove(at("added.txt"));
    std::ofstream(at("third.txt")) << std::string(300000, 't');
    ASSERT_NO_FATAL_FAILURE(captureWithPassword());
    for (int layer = 1; layer <= 3; ++layer) {
      original_.push_back(recallFrom(archive(), "original-" + std::to_string(layer), layer));
    }
  }

  static constexpr const char* kPassword = "correct horse battery";
  static constexpr const char* kPassphrase = "recovery staple";
  static constexpr const char* kMarker = "KAVRELL-PLAINTEXT-MARKER";

  // A file whose bytes do not compress, with the marker showing through every 4 KiB: a
  // record stored without encryption would show it.
  void addMarkedFile() {
    std::string bytes;
    uint32_t state = 12345;
    while (bytes.size() < 256 * 1024) {
      if (bytes.size() % 4096 == 0) bytes += kMarker;
      state = state * 1103515245u + 12345u;
      bytes.push_back(char(state >> 24));
    }
    std::ofstream(at(std::string(kMarker) + ".bin"), std::ios::binary) << bytes;
  }

  std::vector<std::string> filesHoldingMarker(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      if (entry.path().string().find(kMarker) != std::string::npos ||
          readFile(entry.path()).find(kMarker) != std::string::npos) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  void captureWithPassword() {
    auto command = captureCommand({source()});
    command->setPassword(password_);
    auto failure = runToEnd(command);
    ASSERT_FALSE(failure) << failure->what();
  }

  // The stack as the client defines it: a folder beside the archive, the archive's
  // identifier taken from the archive.
  std::shared_ptr<StackURLConfiguration> defineStack() {
    auto reference = RepositoryPathReference::referenceToPath(archive());
    archiveID_ = reference->repositoryUUID().value_or("");
    EXPECT_FALSE(archiveID_.empty());
    auto config = StackURLConfiguration::makeWithDefaults(reference);
    config->setUUID(kStack);
    config->setName(std::string("Offsite"));
    config->setContainerPath(WBBookmarkPath::makeWithPath(stackPath()));
    return config;
  }

  // Connecting a stack to an archive: its configuration saved into the archive.
  void connect(const StackConfiguration& config, const std::string& archivePath) {
    config.writeToPath(WBPath::pathWithPath(archivePath + "/" + StackConfiguration::filenameForIdentifier(kStack)),
                       true);
  }

  std::shared_ptr<CascadeCommand> cascadeOf(const std::string& archivePath, int32_t direction) {
    auto command = CascadeCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archivePath));
    command->setStack(std::string(kStack));
    command->setDirection(direction);
    command->setPostVerify(true);
    command->setPassword(password_);
    return command;
  }

  // A new empty archive at the path that carries the lost archive's identifier, so that
  // the stack's container accepts it.
  void createRecoveryArchive() {
    std::filesystem::create_directories(std::filesystem::path(recoveredPath()).parent_path());
    auto package = CreateRepositoryCommand::createPackageAtPath(recoveredPath(), std::nullopt);
    auto status = RepositoryStatus::statusForRepository(*package);
    status->setRepositoryUUID(archiveID_);
    status->save();
    package->finish();
    package->close();
  }

  // The source folder as it stood in one layer of the archive, recalled into a new folder.
  std::string recallFrom(const std::string& archivePath, const std::string& name, int layer) {
    const std::string destination = place_.at(name);
    std::filesystem::create_directories(destination);
    auto command = RecallCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archivePath));
    command->setRecallPath(destination);
    command->addNodeIdentifiedByString(itemList(source()));
    command->setLayerPicker(layers(layer, layer));
    command->setPassword(password_);
    auto failure = runToEnd(command);
    EXPECT_FALSE(failure) << "recall into " << name << ": " << failure->what();
    return destination + "/" + std::filesystem::path(source()).filename().string();
  }

  void makeStackOfArchive(const std::shared_ptr<StackConfiguration>& config) {
    auto create = StackUtilityCommand::make();
    create->setConfiguration(config);
    create->setSubCommand(StackUtilityCommand::kCreate);
    ASSERT_EQ(runToEnd(create), std::nullopt);
    connect(*config, archive());
  }

  // The archive lost, a new one rebuilt from the stack: every layer recalls as it did.
  void recoverAndExpectEqualRecalls(const StackConfiguration& config) {
    std::filesystem::remove_all(archive());
    createRecoveryArchive();
    connect(config, recoveredPath());
    auto reverted = runToEnd(cascadeOf(recoveredPath(), CascadeCommand::kIntoArchive));
    ASSERT_FALSE(reverted) << reverted->what();
    for (size_t layer = 1; layer <= original_.size(); ++layer) {
      const std::string rebuilt = recallFrom(recoveredPath(), "rebuilt-" + std::to_string(layer), int(layer));
      expectSameTree(original_[layer - 1], rebuilt, "layer " + std::to_string(layer));
    }
  }

  std::vector<std::string> original_;
  std::string archiveID_;
  std::optional<std::string> password_;
};

}  // namespace kavrell::testing
