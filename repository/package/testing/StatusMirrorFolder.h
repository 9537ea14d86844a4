// StatusMirrorFolder: while it lives, archives mirror their status into the given folder
// instead of the user's status group folder, so a test can copy, compare or clear the
// mirrors it caused.
#pragma once

#include <optional>
#include <string>

#include "repository/package/RepositoryStatus.h"

namespace kavrell::testing {

struct StatusMirrorFolder {
  explicit StatusMirrorFolder(const std::string& path) { RepositoryStatus::setStatusGroupFolderForTesting(path); }
  ~StatusMirrorFolder() { RepositoryStatus::setStatusGroupFolderForTesting(std::nullopt); }
  StatusMirrorFolder(const StatusMirrorFolder&) = delete;
  StatusMirrorFolder& operator=(const StatusMirrorFolder&) = delete;
};

}  // namespace kavrell::testing
