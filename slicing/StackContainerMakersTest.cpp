/*
 * Checks the folder maker through makeContainer(), the way the rest of the program reaches it, so
 * the registry is tested along with the maker. One test makes a container on disk and reads it
 * back; the other takes away the archive identifier and then the folder, expecting nullptr.
 */
#include "slicing/StackContainerMakers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryPathReference.h"
#include "slicing/StackModelSupport.h"
#include "stacks/StackURLContainer.h"

namespace kavrell {
namespace {

constexpr const char* kArchive = "5B1F6C0E-0D4A-4E8B-9F11-2C3D4E5F6A7B";

std::shared_ptr<StackURLConfiguration> folderConfiguration(const std::string& path, bool withArchive) {
  installStackModelSupport();
  // The path leads to no archive, so the identifier can come only from the cached value set below.
  auto reference = RepositoryPathReference::referenceToPath(std::string("/nowhere/a.varnia"));
  if (withArchive) reference->setCachedRepUUID(std::string(kArchive));
  auto config = StackURLConfiguration::makeWithDefaults(reference);
  config->setContainerPath(WBBookmarkPath::makeWithPath(path));
  return config;
}

TEST(StackContainerMakers, FolderConfigurationMakesAWorkingFolderContainer) {
  testing::TemporaryFolder temp;
  const std::string path = temp.path() + "/Layers.klstack";
  auto config = folderConfiguration(path, true);
  auto container = std::dynamic_pointer_cast<StackURLContainer>(config->makeContainer());
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->rootPath(), path);
  EXPECT_EQ(container->identity().stackID, config->UUID());
  EXPECT_EQ(container->identity().repositoryID, kArchive);

  container->createContainer();
  EXPECT_TRUE(std::filesystem::exists(path + "/stack.plist"));
  // A second container reads what the first one wrote, so the identity must survive the round trip
  // through the disk.
  auto again = config->makeContainer();
  EXPECT_NO_THROW(again->validateInfo(again->readInfo()));
}

TEST(StackContainerMakers, NoContainerWithoutAFolderOrAnArchiveIdentifier) {
  testing::TemporaryFolder temp;
  EXPECT_EQ(folderConfiguration(temp.path() + "/S.klstack", false)->makeContainer(), nullptr);
  installStackModelSupport();
  EXPECT_EQ(StackURLConfiguration::makeWithDefaults()->makeContainer(), nullptr);
}

}  // namespace
}  // namespace kavrell
