// StackCommand: the base of the commands that can work on one of an archive's stacks.
// This is its least form: the stack is chosen by its identifier, and its configuration
// is looked up in the archive as soon as the package object exists. The container, the
// slices and the transfer choices come with the stack engine.
//
// Threads: setStack may be called from any thread before the run; the configuration is
// set on the command's thread while the archive opens and stays for the command's life.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/RepositoryCommand.h"

namespace kavrell {

class StackConfiguration;

class StackCommand : public RepositoryCommand {
 public:
  static constexpr const char* kStackNotDefined = "stack is not defined";
  static constexpr const char* kInconsistentStack = "inconsistent stack identifier";

  ~StackCommand() override;

  // ---- Protocol (StackCommandMessaging) ----
  void setStack(std::optional<std::string> identifier);
  std::optional<std::string> stackIdentifier() const;

  // The chosen stack's configuration; null when no stack was chosen (or before the
  // archive package was made).
  std::shared_ptr<StackConfiguration> configuration() const { return configuration_; }

  // ---- Overrides ----
  bool supportsOperation(const std::string& operation) const override;
  // Finds the chosen stack's configuration: "Process" "stack is not defined" (explained
  // "nostack") when the archive has none, "inconsistent stack identifier" when the one
  // found names another stack.
  void didMakeRepositoryPackage() override;
  // Adds KL_STACK_UUID when a stack was chosen.
  void composePrologEnvironment(ScriptEnvironment& environment) override;
  // The stack commands' explanations first, then the archive commands'.
  std::shared_ptr<AlertInfo> exceptionExplanation() override;

 protected:
  StackCommand();

 private:
  mutable std::mutex stackMutex_;
  std::optional<std::string> stackIdentifier_;  // under stackMutex_
  std::shared_ptr<StackConfiguration> configuration_;
};

}  // namespace kavrell
