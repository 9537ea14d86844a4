// The stack model with the archive package's references lent: a configuration's copies
// name their archive, the package copy through the package that holds it.
#include "slicing/StackModelSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryAliasReference.h"
#include "repository/package/RepositoryReference.h"
#include "stacks/StackConfiguration.h"

namespace kavrell {
namespace {

constexpr const char* kStack = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";

// The cast gives null for a missing reference and for one of another class, so both come out as
// nullopt, like a reference without a path.
std::optional<std::string> referencedPath(const StackConfiguration& config) {
  auto reference = std::dynamic_pointer_cast<const RepositoryReference>(config.repositoryReference());
  return reference ? reference->path() : std::nullopt;
}

TEST(StackModelSupportTest, ConfigurationCopiesNameTheirArchive) {
  // Comes first because reading the configurations back depends on the registrations.
  installStackModelSupport();
  testing::TemporaryFolder folder;
  const std::string package = folder.at("Backup.varnia");
  const std::string elsewhere = folder.at("Other.varnia");
  std::filesystem::create_directory(package);
  std::filesystem::create_directory(elsewhere);
  // The configuration refers to one archive while a copy of it is saved inside the other, so the
  // reads below can tell the stored reference from the file's place.
  auto config = StackURLConfiguration::makeWithDefaults(RepositoryAliasReference::referenceToPath(elsewhere));
  config->setUUID(kStack);
  const std::string name = StackConfiguration::filenameForIdentifier(kStack);
  config->writeToPath(WBPath::pathWithPath(package + "/" + name), true);
  config->writeToPath(WBPath::pathWithPath(folder.at(name)), false);

  auto inPackage = StackConfiguration::readFromURL(package + "/" + name, 0);
  auto outside = StackConfiguration::readFromURL(folder.at(name), 0);
  ASSERT_TRUE(inPackage && outside);
  // The copy in the package must name the package holding it, although it was written with a
  // reference to the other archive; the copy outside keeps that reference. Expected paths pass
  // through WBPath too, so its spelling is compared and not the raw temporary path.
  EXPECT_EQ(referencedPath(*inPackage), std::optional<std::string>(WBPath::pathWithPath(package)->path()));
  EXPECT_EQ(referencedPath(*outside), std::optional<std::string>(WBPath::pathWithPath(elsewhere)->path()));
}

}  // namespace
}  // namespace kavrell
