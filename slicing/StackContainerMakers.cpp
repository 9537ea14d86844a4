/*
 * Turns a stack configuration into the container for its slices. The two folder kinds share one
 * template that resolves the bookmark to a path, while the bucket kind passes on the S3
 * configuration itself. Either way the archive's identifier is read through the configuration's
 * reference, and without it the result is nullptr. The table at the end ties these makers to kind
 * numbers for the registry.
 */
#include "slicing/StackContainerMakers.h"

#include "foundation/Logr.h"
#include "repository/package/RepositoryReference.h"
#include "stacks/StackURLContainer.h"
#include "stacks/StackUbiquitousContainer.h"
#include "stacks/s3/S3BucketContainer.h"
#include "stacks/s3/S3StackConfiguration.h"

namespace kavrell {
namespace {

std::optional<std::string> archiveIdentifierOf(const StackConfiguration& configuration) {
  // The reference caches the identifier once read, so it is asked through a mutable view.
  auto reference = std::dynamic_pointer_cast<RepositoryReference>(
      std::const_pointer_cast<PlistObject>(configuration.repositoryReference()));
  // A missing reference and one of another class both end here, as the cast gives null for either.
  if (!reference) return std::nullopt;
  return reference->repositoryUUID();
}

template <class Container>
std::shared_ptr<StackContainer> makeContainerInFolder(const StackConfiguration& configuration) {
  // No bookmark gives nullptr without a log line; a bookmark that resolves to an empty path is
  // logged below.
  WBBookmarkPathRef bookmark = configuration.bookmark();
  if (!bookmark) return nullptr;
  const std::string path = bookmark->cPath();
  std::optional<std::string> archive = archiveIdentifierOf(configuration);
  if (path.empty() || !archive) {
    // A container without its archive's identifier could neither be checked nor made.
    LogLine line = Logr::log(kLogCaution, "Stack container not made: folder or archive unknown");
    Logr::log(kLogDetails, line, "stack", PlistValue(configuration.UUID()));
    return nullptr;
  }
  return Container::make(path, configuration.UUID(), *archive);
}

}  // namespace

std::shared_ptr<StackContainer> makeFolderContainer(const StackConfiguration& configuration) {
  return makeContainerInFolder<StackURLContainer>(configuration);
}

std::shared_ptr<StackContainer> makeSyncedFolderContainer(const StackConfiguration& configuration) {
  return makeContainerInFolder<StackUbiquitousContainer>(configuration);
}

std::shared_ptr<StackContainer> makeBucketContainer(const StackConfiguration& configuration) {
  // The pointer cast gives null for a configuration of another class, which then yields nullptr
  // instead of an exception.
  auto s3 = dynamic_cast<const StackAWSConfiguration*>(&configuration);
  std::optional<std::string> archive = archiveIdentifierOf(configuration);
  if (!s3 || !archive) {
    LogLine line = Logr::log(kLogCaution, "Stack container not made: archive unknown");
    Logr::log(kLogDetails, line, "stack", PlistValue(configuration.UUID()));
    return nullptr;
  }
  return StackAWSContainer::make(*s3, *archive);
}

std::map<int, StackConfiguration::ContainerMaker> builtInContainerMakers() {
  return {{1, makeFolderContainer}, {2, makeSyncedFolderContainer}, {3, makeBucketContainer}, {4, makeBucketContainer}};
}

}  // namespace kavrell
