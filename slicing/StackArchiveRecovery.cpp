/*
 * Makes an empty archive that takes over the identity of the one a stack was copied from. The
 * identifier and any kept security are read from the container, and the secret is tried, before
 * anything is written. Then the package is created, its status saved, the package finished and
 * closed, and the security installed last.
 */
#include "slicing/StackArchiveRecovery.h"

#include <filesystem>
#include <system_error>

#include "commands/CreateRepositoryCommand.h"
#include "foundation/KLException.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/package/RepositoryStatus.h"
#include "slicing/StackSecurityCopy.h"
#include "stacks/StackContainer.h"

namespace kavrell {

StackArchiveRecovery::StackArchiveRecovery(std::shared_ptr<StackContainer> container)
    : container_(std::move(container)) {
  if (!container_) throw KLException(KLException::Bug, "recovery without a container");
}

std::string StackArchiveRecovery::lostArchiveIdentifier() {
  const std::string identifier = container_->readInfo()["repID"].stringValue();
  if (identifier.empty()) {
    throw KLException(KLException::Data, "no archive identifier in container info")
        .setFile(PlistValue(StackContainer::kInfoFileName));
  }
  return identifier;
}

std::string StackArchiveRecovery::createArchive(const std::string& givenPath) {
  const std::string path = std::filesystem::absolute(givenPath).lexically_normal().string();
  const std::string identifier = lostArchiveIdentifier();
  std::optional<PlistDictionary> security = StackSecurityCopy::read(*container_);
  if (security && !StackSecurityCopy::usesEncryption(*security)) security.reset();
  if (security) {
    // The secret must open the kept key now: an archive made without it could never be
    // read.
    PlistDictionary key = StackSecurityCopy::unlock(*security, secret_);
    RepositorySecurity::wipeKeyInfo(key);
  }

  // This call stays outside the try block: when it refuses because an archive already exists at
  // the path, the cleanup below must not run, or it would delete that archive.
  auto package = CreateRepositoryCommand::createPackageAtPath(path, std::nullopt);
  try {
    auto status = RepositoryStatus::statusForRepository(*package);
    status->setRepositoryUUID(identifier);
    status->setRebuiltFromStack(true);
    status->save();
    package->finish();
    package->close();
    // The secret is present here because unlock already succeeded with it; without encryption,
    // security was reset and this step is skipped. A failure here still removes the whole new
    // archive.
    if (security) StackSecurityCopy::install(*security, path, *secret_);
  } catch (...) {
    try {
      package->close();
    } catch (const std::exception&) {
      // removed below either way
    }
    std::error_code ignored;  // the failure itself is what the caller must hear of
    std::filesystem::remove_all(path, ignored);
    throw;
  }
  return identifier;
}

}  // namespace kavrell
