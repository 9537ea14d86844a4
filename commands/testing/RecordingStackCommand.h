// A real stack command (the stack commands themselves live above this library) that keeps
// the cascade's post-verify switch and the stack audit's level it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/ArchiveCommandSettings.h"
#include "commands/StackCommand.h"

namespace kavrell::testing {

class RecordingStackCommand : public StackCommand, public CascadeCommandSettings, public VerifyStackCommandSettings {
 public:
  std::optional<std::string> commandName() const override { return std::string("cascade"); }
  void setPostVerify(bool on) override { postVerify = on; }
  void setVerificationLevel(int32_t level) override { verificationLevel = level; }
  std::optional<bool> postVerify;
  std::optional<int32_t> verificationLevel;
};

}  // namespace kavrell::testing
