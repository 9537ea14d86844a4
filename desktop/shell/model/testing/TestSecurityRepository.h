// TestSecurityRepository: an archive folder as the key security sees it, for tests of
// the password and encryption dialogs: a RepositorySecurity over a folder, using the
// given keychain.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/WBPath.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/SecurityInfo.h"

namespace kavrell::testing {

class TestSecurityRepository : public SecurityRepository {
 public:
  explicit TestSecurityRepository(const std::string& path)
      : info_(SecurityInfo::makeWithRepositoryDirectory(WBPath::pathWithPath(path))) {}
  std::string securityDisplayName() const override { return "Archive"; }
  std::shared_ptr<SecurityInfo> securityInfo() override { return info_; }

  // A security object of the archive folder at path (made when missing).
  static std::pair<std::shared_ptr<TestSecurityRepository>, std::shared_ptr<RepositorySecurity>> make(
      const std::string& path, std::shared_ptr<Keychain> keychain) {
    std::filesystem::create_directories(path);
    auto repository = std::make_shared<TestSecurityRepository>(path);
    auto security = std::make_shared<RepositorySecurity>(repository);
    security->setKeychain(std::move(keychain));
    return {repository, security};
  }

 private:
  std::shared_ptr<SecurityInfo> info_;
};

}  // namespace kavrell::testing
