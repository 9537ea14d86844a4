// SwitchboardKeychainPasswordRequester: the engine's way to the password kept in the
// user's keychain when its own process cannot reach it (a root engine working for the
// user, an engine outside the user's session). It asks the activity monitor through
// the switchboard ("CommandRequestsKeychainPassword" from the source "Command") and
// waits for the answer from the source of the running command's identifier, which the
// switchboard delivers only to this process.
//
// Threads: any thread may ask; the asking thread waits for the answer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "repository/io/RepositorySecurity.h"

namespace kavrell {

class SwitchboardKeychainPasswordRequester : public KeychainPasswordRequester {
 public:
  static constexpr const char* kRequestNotice = "CommandRequestsKeychainPassword";
  static constexpr const char* kResponseNotice = "KeychainPasswordResponse";
  static constexpr const char* kRequestSource = "Command";
  static constexpr const char* kObserverPrefix = "keychain.request.";
  static constexpr std::chrono::seconds kAnswerLimit{120};

  // commandIdentifier: the identifier the running command is published under; none
  // when no command runs (then nothing is asked).
  explicit SwitchboardKeychainPasswordRequester(std::function<std::optional<std::string>()> commandIdentifier,
                                                std::chrono::milliseconds answerLimit = kAnswerLimit)
      : commandIdentifier_(std::move(commandIdentifier)), answerLimit_(answerLimit) {}

  std::optional<std::string> requestKeychainPassword(const std::string& account) override;

 private:
  std::function<std::optional<std::string>()> commandIdentifier_;
  std::chrono::milliseconds answerLimit_;
};

}  // namespace kavrell
