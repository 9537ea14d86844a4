/*
 * Configures and starts the cascade command from the parsed options. Verify and force are set on
 * the command as they are parsed, while the stack, matching mode and direction wait for doIt(),
 * when the whole line is known. The settings reach the command through onCascade.
 */
#include "tool/CascadeCommandWrapper.h"

#include "slicing/CascadeCommand.h"
#include "stacks/StackConfiguration.h"

namespace kavrell {

namespace {

void onCascade(CommandWrapper& wrapper, const std::function<void(CascadeCommand&)>& block) {
  wrapper.performOnCommand([&block](CommandMessaging& command) {
    // Needs the command object itself in this process; a proxy for one in an engine would fail the
    // cast.
    auto* cascade = dynamic_cast<CascadeCommand*>(&command);
    if (!cascade) throw KLException(KLException::Bug, "the verb's command is not the cascade command");
    block(*cascade);
  });
}

}  // namespace

CascadeCommandWrapper::CascadeCommandWrapper(const ToolVerbProfile& profile) : StackCommandWrapper(profile) {}

const ToolOptionTable& CascadeCommandWrapper::argsDef() {
  static const ToolOptionTable table = {
      {'v', "verify", false, 'v', toolOption(&CascadeCommandWrapper::postVerifyOption)},
      {0, "restore", false, 0, toolOption(&CascadeCommandWrapper::reverseOption)},
      {0, "force", false, 0, toolOption(&CascadeCommandWrapper::forceOption)},
  };
  return table;
}

void CascadeCommandWrapper::postVerifyOption() {
  onCascade(*this, [](CascadeCommand& command) { command.setPostVerify(true); });
}

void CascadeCommandWrapper::forceOption() {
  onCascade(*this, [](CascadeCommand& command) { command.setForced(true); });
}

void CascadeCommandWrapper::doIt() {
  std::shared_ptr<StackConfiguration> configuration = stackConfiguration();
  sendStackSettings(*configuration);
  const int32_t matching = sliceMatching();
  // With --restore slices go into the archive; without it layers go to the stack.
  const int32_t direction = reverse() ? CascadeCommand::kIntoArchive : CascadeCommand::kToStack;
  onCascade(*this, [matching, direction](CascadeCommand& command) {
    command.setSliceMatchingMode(matching);
    command.setDirection(direction);
  });
  // Must come last: the base starts the command, which needs its settings by then.
  StackCommandWrapper::doIt();
}

}  // namespace kavrell
