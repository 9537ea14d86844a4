// TestSecurityRepository: an archive folder as the key security sees it, for tests of
// the password and encryption dialogs: a RepositorySecurity over a folder, using the
// given keychain; KeychainSecurityFixture sets one up with an in-memory keychain.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "desktop/shell/model/testing/InMemoryKeychain.h"
#include "foundation/WBPath.h"
#include "platform/testing/TestSupport.h"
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

// A security object over an archive folder in a temporary folder, with an in-memory
// keychain and a private data folder: what the password tests share.
class KeychainSecurityFixture : public ::testing::Test {
 protected:
  KeychainSecurityFixture() : data_("XDG_DATA_HOME", folder_.at("data")) {
    std::tie(repository_, security_) = TestSecurityRepository::make(folder_.at("A.varnia"), keychain_);
  }
  // The archive's password as the keychain holds it.
  std::optional<std::string> stored() {
    return keychain_->password(RepositorySecurity::kKeychainService,
                               security_->keychainAccountNameForType(RepositorySecurity::kEncryptAccountType));
  }

  TemporaryFolder folder_;
  ScopedEnvironment data_;
  std::shared_ptr<InMemoryKeychain> keychain_ = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<TestSecurityRepository> repository_;
  std::shared_ptr<RepositorySecurity> security_;
};

}  // namespace kavrell::testing
