/*
 * Turns the optional --ratio text into a configuration index and, in setup, puts it on the
 * correction command before the base class's setup; configIndex is virtual, so deflate sends 0
 * along the same path.
 */
#include "tool/InflateCommandWrapper.h"

#include "commands/CorrectionCommand.h"
#include "foundation/KLException.h"
#include "ipc/CommandMessaging.h"

namespace kavrell {

InflateCommandWrapper::InflateCommandWrapper(const ToolVerbProfile& profile) : RepositoryCommandWrapper(profile) {}

const ToolOptionTable& InflateCommandWrapper::argsDef() {
  static const ToolOptionTable table = {
      {0, "ratio", true, 0, toolOption(&InflateCommandWrapper::ratioOption)},
  };
  return table;
}

void InflateCommandWrapper::ratioOption(const std::string& text) {
  // Tests whether an index is held, not its value, so a second --ratio is refused even if the
  // first one parsed to 0.
  if (ratioOptionIndex_) invalidArgument(text, "only one --ratio permitted");
  ratioOptionIndex_ = uint64_t(parseCorrectionRatioArgument(text));
}

uint64_t InflateCommandWrapper::configIndex() {
  if (ratioOptionIndex_) return *ratioOptionIndex_;
  return uint64_t(parseCorrectionRatioArgument(kDefaultRatio));
}

void InflateCommandWrapper::setup() {
  const uint64_t index = configIndex();
  performOnCommand([index](CommandMessaging& command) {
    auto* correction = dynamic_cast<CorrectionCommand*>(&command);
    if (!correction) throw KLException(KLException::Bug, "the inflate and deflate verbs run another command");
    correction->setVersion(0);
    correction->setConfigurationIndex(index);
  });
  RepositoryCommandWrapper::setup();
}

}  // namespace kavrell
