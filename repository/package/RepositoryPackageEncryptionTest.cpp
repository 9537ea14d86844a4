// An encrypted archive end to end: records stored through the package are encrypted on
// disk, read back with the right password, after a password change and through the
// recovery passphrase; a wrong password opens nothing and changes nothing.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <random>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/Keychain.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/RepositorySecurityMaps.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/DataPackage.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

// A session without a keychain: every lookup misses, nothing is stored.
class NoKeychain : public Keychain {
 public:
  KeychainLookup findGenericPassword(const std::string&, const std::string&) override {
    return KeychainLookup(KeychainStatus::NotAvailable, "no keychain in this test");
  }
  KeychainResult addGenericPassword(const KeychainItemAttributes&, const std::string&) override {
    return {KeychainStatus::NotAvailable, "no keychain in this test"};
  }
  KeychainResult modifyGenericPassword(const std::string&, const std::string&, const std::string&) override {
    return {KeychainStatus::NotAvailable, "no keychain in this test"};
  }
};

// Answers with one password, however often it is asked.
class PasswordDelegate : public RepositorySecurityDelegate {
 public:
  explicit PasswordDelegate(std::string password) : password_(std::move(password)) {}
  std::optional<std::string> securityAsksForPassword(RepositorySecurity&, PasswordRequestReason) override {
    ++asked;
    return password_;
  }
  int asked = 0;

 private:
  std::string password_;
};

constexpr const char* kMarker = "KAVRELL-PLAINTEXT-MARKER:";

class RepositoryPackageEncryptionTest : public ::testing::Test {
 protected:
  RepositoryPackageEncryptionTest() : data_("XDG_DATA_HOME", folder_.at("data")) {
    // Few iterations keep the test fast; the material records what it was made with.
    RepositorySecurityMaps::setPasswordIterationsForTesting(1000);
    Keychain::setDefaultKeychain(std::make_shared<NoKeychain>());
    auto package = RepositoryPackage::makeCreatingRepository("archive", folder_.path());
    package->prepareWithMode(PreparationMode::kCreateArchive);
    std::string password = kPassword;
    package->security()->installEncryptionKeyWithLength(256, &password);
    package->finish();
    package->close();
  }
  ~RepositoryPackageEncryptionTest() override {
    Keychain::setDefaultKeychain(nullptr);
    RepositorySecurityMaps::setPasswordIterations(RepositorySecurityMaps::kMinimumIterations);
  }

  std::string archivePath() const { return folder_.at("archive"); }
  RepositoryPackage::Ref openWithPassword(const std::string& password, uint64_t mode) {
    delegate_ = std::make_shared<PasswordDelegate>(password);
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package->setSecurityDelegate(delegate_);
    package->prepareWithMode(mode);
    return package;
  }
  static std::vector<uint8_t> markedBlock() {
    std::string text;
    while (text.size() < 32 * 1024) text += kMarker + std::to_string(text.size());
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  static std::vector<uint8_t> readBlock(RepositoryPackage& package, uint32_t number) {
    auto record = std::dynamic_pointer_cast<DataPackage>(
        package.packageStore()->packageSource()->package(number, kPackageTypeData));
    if (!record) return {};
    return std::vector<uint8_t>(record->data(), record->data() + record->length());
  }
  uint32_t storeMarkedBlock() {
    auto package = openWithPassword(kPassword, PreparationMode::captureWithDataHash());
    auto block = markedBlock();
    uint32_t number = package->writeData(block.data(), block.size());
    package->finish();
    package->close();
    return number;
  }
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path()))
      // The log goes to the same library folder and grows with every line.
      if (entry.is_regular_file() && entry.path().string().find("/Logs/") == std::string::npos)
        files[entry.path()] = testing::readFile(entry.path());
    return files;
  }

  static constexpr const char* kPassword = "correct horse battery";
  TemporaryFolder folder_;
  testing::ScopedEnvironment data_;
  std::shared_ptr<PasswordDelegate> delegate_;
};

TEST_F(RepositoryPackageEncryptionTest, StoredDataIsEncryptedOnDiskAndReadsBackWithThePassword) {
  uint32_t number = storeMarkedBlock();
  const std::string data = testing::readFile(folder_.at("archive/repository.data"));
  EXPECT_GT(data.size(), markedBlock().size());
  EXPECT_EQ(data.find(kMarker), std::string::npos);
  auto package = openWithPassword(kPassword, PreparationMode::kRestore);
  EXPECT_EQ(readBlock(*package, number), markedBlock());
  EXPECT_GE(delegate_->asked, 1);
  package->close();
}

TEST_F(RepositoryPackageEncryptionTest, WrongPasswordOpensNothingAndChangesNothing) {
  storeMarkedBlock();
  auto before = snapshot();
  for (uint64_t mode : {uint64_t(PreparationMode::kRestore), PreparationMode::captureWithDataHash()}) {
    SCOPED_TRACE(mode);
    KLException e = testing::raised([&] { openWithPassword("not the password", mode); });
    EXPECT_EQ(e.reason(), "invalid password/passphrase");
    EXPECT_EQ(std::string(e.what()).find("not the password"), std::string::npos);
  }
  auto after = snapshot();
  for (auto& [path, bytes] : before) {
    if (path.find(".owner") != std::string::npos) continue;  // the lock file may appear
    EXPECT_EQ(after[path], bytes) << path;
  }
}

TEST_F(RepositoryPackageEncryptionTest, ChangedPasswordAndRecoveryPassphraseKeepTheDataReadable) {
  uint32_t number = storeMarkedBlock();
  std::string password = kPassword, changed = "a new password", passphrase = "recovery words", lost = "after loss";
  {
    auto package = openWithPassword(kPassword, PreparationMode::captureWithDataHash());
    package->security()->changeEncryptionKeyPasswordFrom(&password, &changed);
    package->security()->setKeyRecoveryPassphrase(passphrase, &changed);
    package->finish();
    package->close();
  }
  {
    auto package = openWithPassword(changed, PreparationMode::kRestore);
    EXPECT_EQ(readBlock(*package, number), markedBlock());
    package->close();
  }
  {
    // The password is lost: the recovery passphrase gives the key a new one.
    delegate_ = std::make_shared<PasswordDelegate>("forgotten");
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package->setSecurityDelegate(delegate_);
    package->security()->recoverKeyWithPassphrase(passphrase, &lost);
    package->securityInfo()->promoteDeferringCleanup(nullptr);
  }
  auto package = openWithPassword(lost, PreparationMode::kRestore);
  EXPECT_EQ(readBlock(*package, number), markedBlock());
  package->close();
}

}  // namespace
}  // namespace kavrell
