#include "stacks/s3/S3StackSecret.h"

#include <atomic>

#include "foundation/Logr.h"
#include "platform/Keychain.h"
#include "stacks/StackConfiguration.h"
#include "stacks/s3/S3StackConfiguration.h"

namespace kavrell {

bool S3StackSecret::keep(const std::string& stackID, const std::string& secret) {
  if (!StackConfiguration::isValidIdentifier(stackID)) return false;
  const std::string account = StackConfiguration::canonicalIdentifier(stackID);
  std::shared_ptr<Keychain> keychain = Keychain::defaultKeychain();
  KeychainResult result =
      keychain->modifyGenericPassword(StackAWSConfiguration::kSecretService, account, secret);
  if (result.status == KeychainStatus::ItemNotFound) {
    KeychainItemAttributes attributes{StackAWSConfiguration::kSecretService, account, "Kavrell S3 stack secret",
                                      "S3 secret access key", ""};
    result = keychain->addGenericPassword(attributes, secret);
  }
  if (!result.succeeded()) warnKeptInFile(result.message.empty() ? Keychain::statusText(result.status) : result.message);
  return result.succeeded();
}

std::optional<std::string> S3StackSecret::find(const std::string& stackID) {
  if (!StackConfiguration::isValidIdentifier(stackID)) return std::nullopt;
  KeychainLookup found = Keychain::defaultKeychain()->findGenericPassword(
      StackAWSConfiguration::kSecretService, StackConfiguration::canonicalIdentifier(stackID));
  if (!found.succeeded()) return std::nullopt;
  return found.password();
}

void S3StackSecret::warnKeptInFile(const std::string& reason) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  LogLine line = Logr::log(kLogCaution, "S3 stack secret kept in the stack configuration file (readable by its owner only)");
  Logr::log(kLogDetails, line, "reason", PlistValue(reason));
}

}  // namespace kavrell
