// A cloud-drive stack (configuration type 2), kept in a synced folder: made by the stack
// utility command, cascaded into and a lost archive rebuilt from it, every layer
// recalling equal, and every part within the cloud drive's 128 MiB even on a local disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "slicing/testing/StackRecoveryFixture.h"
#include "stacks/StackUbiquitousConfiguration.h"
#include "stacks/StackUbiquitousContainer.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

class SyncedFolderStackTest : public testing::StackRecoveryFixture {};

TEST_F(SyncedFolderStackTest, ACascadeAndARecoveryThroughASyncedFolderRecallEqual) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  auto folderKind = defineStack();
  auto config = StackUbiquitousConfiguration::makeWithDefaults(folderKind->repositoryReference());
  config->setUUID(folderKind->UUID());
  config->setName(folderKind->name());
  config->setContainerPath(folderKind->containerPath());
  ASSERT_NO_FATAL_FAILURE(makeStackOfArchive(config));
  auto container = std::dynamic_pointer_cast<StackUbiquitousContainer>(config->makeContainer());
  ASSERT_TRUE(container);
  EXPECT_EQ(container->stackPartSizeLimit(), StackContainer::kDefaultPartSizeLimit);

  auto cascaded = runToEnd(cascadeOf(archive(), CascadeCommand::kToStack));
  ASSERT_FALSE(cascaded) << cascaded->what();
  EXPECT_EQ(container->readStackState()->slices().size(), 3u);
  for (const auto& entry : fs::recursive_directory_iterator(stackPath())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_LE(entry.file_size(), uint64_t(StackContainer::kDefaultPartSizeLimit)) << entry.path();
  }

  recoverAndExpectEqualRecalls(*config);
}

}  // namespace
}  // namespace kavrell
