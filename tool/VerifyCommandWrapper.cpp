/*
 * Chooses between checking an archive and auditing a stack, and carries the audit's depth. Option
 * handlers record the depth while arguments are parsed; doIt() later passes it to the command and
 * starts the run.
 */
#include "tool/VerifyCommandWrapper.h"

#include "commands/ArchiveCommandSettings.h"
#include "stacks/StackConfiguration.h"

namespace kavrell {

VerifyCommandWrapper::VerifyCommandWrapper(const ToolVerbProfile& profile) : StackCommandWrapper(profile) {}

// The table is static because optionTables() hands out its address.
const ToolOptionTable& VerifyCommandWrapper::argsDef() {
  static const ToolOptionTable table = {
      {0, "quick", false, 0, toolOption(&VerifyCommandWrapper::sanityOption)},
      {0, "struct", false, 0, toolOption(&VerifyCommandWrapper::metaOption)},
      {0, "full", false, 0, toolOption(&VerifyCommandWrapper::fullOption)},
  };
  return table;
}

std::string VerifyCommandWrapper::commandName() const {
  // Asked before any option is parsed: the raw arguments decide.
  return stackCommand() ? std::string(kAuditCommandName) : CommandWrapper::commandName();
}

void VerifyCommandWrapper::willSetLevelOption(const std::string& option) {
  // Depths belong to stack audits; an archive is always checked whole.
  if (!stackCommand()) invalidArgument(option, kStackOptionsRefused);
  // Tests whether a depth was set, not its value, so --quick's 0 counts. Repeating the same option
  // is refused too.
  if (verifyLevel_) invalidArgument(option, kOneDepthOption);
}

void VerifyCommandWrapper::sanityOption() {
  willSetLevelOption("--quick");
  setVerifyLevel(0);
}

void VerifyCommandWrapper::metaOption() {
  willSetLevelOption("--struct");
  setVerifyLevel(1);
}

void VerifyCommandWrapper::fullOption() {
  willSetLevelOption("--full");
  setVerifyLevel(2);
}

void VerifyCommandWrapper::doIt() {
  if (std::shared_ptr<StackConfiguration> configuration = stackConfiguration()) {
    // The stack and the depth must reach the command before the base's doIt() below runs it.
    sendStackSettings(*configuration);
    const auto level = int32_t(verifyLevel());
    performOnArchiveCommand([level](ArchiveCommandSettings& command) { command.setVerificationLevel(level); });
  }
  StackCommandWrapper::doIt();
}

}  // namespace kavrell
