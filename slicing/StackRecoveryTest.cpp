// A whole stack's life through the commands: a folder container made by the stack
// utility command and connected to a captured archive, the archive's three layers
// cascaded into it, the archive lost, and a new archive at another path rebuilt from the
// stack by the cascade command's revert, each layer recalling equal in every attribute.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalog/layer/ArbitraryLayerPicker.h"
#include "commands/testing/CommandRoundTrip.h"
#include "foundation/testing/TestSupport.h"
#include "repository/package/RepositoryStatus.h"
#include "slicing/CascadeCommand.h"
#include "slicing/StackModelSupport.h"
#include "slicing/StackUtilityCommand.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackContainer.h"
#include "stacks/StackState.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStack = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

class StackRecoveryTest : public testing::CommandRoundTripTest {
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
    makeArchive();
    makeSampleSource();
    ASSERT_FALSE(capture());
    std::ofstream(at("added.txt")) << "second layer";
    std::ofstream(at(testing::SampleTree::kMidFile), std::ios::app) << "grown in the second layer";
    ASSERT_FALSE(capture());
    fs::remove(at("added.txt"));
    std::ofstream(at("third.txt")) << std::string(300000, 't');
    ASSERT_FALSE(capture());
    for (int layer = 1; layer <= 3; ++layer) {
      original_.push_back(recallFrom(archive(), "original-" + std::to_string(layer), layer));
    }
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
    return command;
  }

  // A new empty archive at the path that carries the lost archive's identifier, so that
  // the stack's container accepts it.
  void createRecoveryArchive() {
    fs::create_directories(fs::path(recoveredPath()).parent_path());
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
    fs::create_directories(destination);
    auto command = RecallCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archivePath));
    command->setRecallPath(destination);
    command->addNodeIdentifiedByString(itemList(source()));
    command->setLayerPicker(layers(layer, layer));
    auto failure = runToEnd(command);
    EXPECT_FALSE(failure) << "recall into " << name << ": " << failure->what();
    return destination + "/" + fs::path(source()).filename().string();
  }

  std::vector<std::string> original_;
  std::string archiveID_;
};

TEST_F(StackRecoveryTest, ALostArchiveIsRebuiltAtANewPathFromItsStack) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  auto config = defineStack();
  auto create = StackUtilityCommand::make();
  create->setConfiguration(config);
  create->setSubCommand(StackUtilityCommand::kCreate);
  ASSERT_EQ(runToEnd(create), std::nullopt);
  connect(*config, archive());

  auto cascade = cascadeOf(archive(), CascadeCommand::kToStack);
  auto cascaded = runToEnd(cascade);
  ASSERT_FALSE(cascaded) << cascaded->what();
  EXPECT_EQ(cascade->chosenGroups().size(), 3u);
  auto container = config->makeContainer();
  auto state = container->readStackState();
  ASSERT_EQ(state->slices().size(), 3u);
  EXPECT_TRUE(state->incompleteSlices().empty());
  EXPECT_TRUE(fs::exists(stackPath() + "/prefs.plist"));

  // A second cascade finds nothing new to copy.
  auto again = cascadeOf(archive(), CascadeCommand::kToStack);
  ASSERT_EQ(runToEnd(again), std::nullopt);
  EXPECT_TRUE(again->chosenGroups().empty());

  // The archive is lost; a new one elsewhere is connected to the stack and reverted.
  fs::remove_all(archive());
  createRecoveryArchive();
  connect(*config, recoveredPath());
  auto revert = cascadeOf(recoveredPath(), CascadeCommand::kIntoArchive);
  auto reverted = runToEnd(revert);
  ASSERT_FALSE(reverted) << reverted->what();
  for (int layer = 1; layer <= 3; ++layer) {
    const std::string rebuilt = recallFrom(recoveredPath(), "rebuilt-" + std::to_string(layer), layer);
    expectSameTree(original_[size_t(layer - 1)], rebuilt, "layer " + std::to_string(layer));
  }
  EXPECT_FALSE(fs::exists(place_.at("rebuilt-3/source/added.txt")));
  EXPECT_TRUE(fs::exists(place_.at("rebuilt-2/source/added.txt")));
}

TEST_F(StackRecoveryTest, ABrokenSliceIsRefusedBeforeTheArchiveIsTouched) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  auto config = defineStack();
  auto create = StackUtilityCommand::make();
  create->setConfiguration(config);
  create->setSubCommand(StackUtilityCommand::kCreate);
  ASSERT_EQ(runToEnd(create), std::nullopt);
  connect(*config, archive());
  ASSERT_EQ(runToEnd(cascadeOf(archive(), CascadeCommand::kToStack)), std::nullopt);

  // The second slice's first part loses its last byte.
  auto state = config->makeContainer()->readStackState();
  ASSERT_EQ(state->slices().size(), 3u);
  const std::string part = stackPath() + "/" + StackContainer::sliceFolderNameForSession(state->slices()[1]->sessionNumber()) +
                           "/" + StackContainer::clusterFolderNameForPartNumber(0) + "/" +
                           StackContainer::clusterFileNameForPartNumber(0);
  ASSERT_TRUE(fs::exists(part));
  fs::resize_file(part, fs::file_size(part) - 1);

  // Opening for modification counts in the data file's header; the records behind it and
  // the layer index stay as they were.
  auto recordsOf = [](const std::string& bytes) { return bytes.substr(std::min<size_t>(bytes.size(), 48)); };
  const std::string data = testing::readFile(archive() + "/repository.data");
  const std::string index = testing::readFile(archive() + "/layer.index");
  // A broken slice is not even possible to transfer, so forcing does not help.
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forced" : "not forced");
    auto revert = cascadeOf(archive(), CascadeCommand::kIntoArchive);
    revert->setLayerPicker(std::make_shared<ArbitraryLayerPicker>(IndexSet{1}));
    revert->setSliceMatchingMode(StackCommand::kMatchExact);
    revert->setForced(forced);
    std::optional<KLException> failure = runToEnd(revert);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->name(), KLException::Syntax);
    EXPECT_EQ(failure->reason(), "unable to transfer slice");
    EXPECT_EQ(failure->details().at("reason").stringValue(), "stack slice is unusable");
    EXPECT_TRUE(recordsOf(testing::readFile(archive() + "/repository.data")) == recordsOf(data));
    EXPECT_TRUE(testing::readFile(archive() + "/layer.index") == index);
  }
}

}  // namespace
}  // namespace kavrell
