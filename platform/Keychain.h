// Keychain: generic passwords kept for the user, found by service and account.
// `Keychain` is the interface the rest of the system uses (tests put a double behind
// it); `SecretServiceKeychain` keeps the items in the user's Secret Service
// (libsecret over the D-Bus session bus).
//
// Where no Secret Service can be reached (no session bus, the service does not run,
// a call does not finish within the time limit) a call answers NotAvailable with a
// message that says why; it never blocks longer than the limit. Passwords are never
// part of a message, and the buffers that held them are wiped.
//
// Threads: every call may be made from any thread; each call is independent.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace kavrell {

enum class KeychainStatus {
  Success,
  ItemNotFound,           // no item with that service and account
  InteractionNotAllowed,  // the item exists but may not be read without the user
  InteractionRequired,    // the keychain is locked and must be unlocked by the user
  NotAvailable,           // no keychain can be reached from this process
  Failed,                 // any other failure (the message says which)
};

// The attributes of a new item.
struct KeychainItemAttributes {
  std::string service;
  std::string account;
  std::string label;
  std::string description;
  std::string comment;
};

// The answer of a lookup: the password text when found. Move-only; the password is
// wiped when the object goes.
class KeychainLookup {
 public:
  KeychainLookup() = default;
  KeychainLookup(KeychainStatus status, std::string message) : status_(status), message_(std::move(message)) {}
  static KeychainLookup found(std::string password);
  ~KeychainLookup();
  KeychainLookup(KeychainLookup&& other) noexcept;
  KeychainLookup& operator=(KeychainLookup&& other) noexcept;
  KeychainLookup(const KeychainLookup&) = delete;
  KeychainLookup& operator=(const KeychainLookup&) = delete;

  KeychainStatus status() const { return status_; }
  bool succeeded() const { return status_ == KeychainStatus::Success; }
  const std::string& password() const { return password_; }
  const std::string& message() const { return message_; }

 private:
  KeychainStatus status_ = KeychainStatus::ItemNotFound;
  std::string password_;
  std::string message_;
};

// The outcome of a change: status and, on failure, a message.
struct KeychainResult {
  KeychainStatus status = KeychainStatus::Success;
  std::string message;
  bool succeeded() const { return status == KeychainStatus::Success; }
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  virtual KeychainLookup findGenericPassword(const std::string& service, const std::string& account) = 0;
  // Creates a new item holding the password.
  virtual KeychainResult addGenericPassword(const KeychainItemAttributes& attributes, const std::string& password) = 0;
  // Replaces the password of the existing item (ItemNotFound when there is none).
  virtual KeychainResult modifyGenericPassword(const std::string& service, const std::string& account,
                                               const std::string& password) = 0;

  // The user's keychain of this process: a SecretServiceKeychain unless a test
  // installed another (setDefaultKeychain(nullptr) goes back to it).
  static std::shared_ptr<Keychain> defaultKeychain();
  static void setDefaultKeychain(std::shared_ptr<Keychain> keychain);

  // A short text for a status ("item not found", ...).
  static std::string statusText(KeychainStatus status);
};

class SecretServiceKeychain : public Keychain {
 public:
  explicit SecretServiceKeychain(std::chrono::milliseconds timeLimit = std::chrono::seconds(10))
      : timeLimit_(timeLimit) {}

  KeychainLookup findGenericPassword(const std::string& service, const std::string& account) override;
  KeychainResult addGenericPassword(const KeychainItemAttributes& attributes, const std::string& password) override;
  KeychainResult modifyGenericPassword(const std::string& service, const std::string& account,
                                       const std::string& password) override;

  // Why no session bus can be used, or empty when one may be reachable. Checked before
  // every call, so that a process without a session never tries to start one.
  static std::string sessionBusProblem();

 private:
  std::chrono::milliseconds timeLimit_;
};

}  // namespace kavrell
