// InMemoryKeychain: a keychain for tests that keeps its items in memory (CI has no
// Secret Service). Items are found by service and account; a test reads them back with
// password() and may make every call fail with a status.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Keychain.h"

namespace kavrell::testing {

class InMemoryKeychain : public Keychain {
 public:
  KeychainLookup findGenericPassword(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (failure_ != KeychainStatus::Success) return KeychainLookup(failure_, "keychain fails in this test");
    auto it = items_.find(service + "/" + account);
    if (it == items_.end()) return KeychainLookup(KeychainStatus::ItemNotFound, "item not found");
    return KeychainLookup::found(it->second);
  }
  KeychainResult addGenericPassword(const KeychainItemAttributes& attributes, const std::string& password) override {
    std::lock_guard lock(mutex_);
    if (failure_ != KeychainStatus::Success) return {failure_, "keychain fails in this test"};
    items_[attributes.service + "/" + attributes.account] = password;
    return {};
  }
  KeychainResult modifyGenericPassword(const std::string& service, const std::string& account,
                                       const std::string& password) override {
    std::lock_guard lock(mutex_);
    if (failure_ != KeychainStatus::Success) return {failure_, "keychain fails in this test"};
    auto it = items_.find(service + "/" + account);
    if (it == items_.end()) return {KeychainStatus::ItemNotFound, "item not found"};
    it->second = password;
    return {};
  }

  // The stored password of the item, if any.
  std::optional<std::string> password(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(service + "/" + account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  size_t itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  void failWith(KeychainStatus status) {
    std::lock_guard lock(mutex_);
    failure_ = status;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
  KeychainStatus failure_ = KeychainStatus::Success;
};

}  // namespace kavrell::testing
