// A session without a keychain for tests: every lookup misses, nothing is stored.
#pragma once

#include <string>

#include "platform/Keychain.h"

namespace kavrell::testing {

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

}  // namespace kavrell::testing
