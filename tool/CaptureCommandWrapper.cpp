/*
 * Turns the words of a capture command line into settings on the capture command. Options and
 * paths are passed on while the line is still being parsed, so the command connection must exist
 * before parsing starts. Only the count of paths is kept here, for the check in setup().
 */
#include "tool/CaptureCommandWrapper.h"

#include <filesystem>

#include "commands/CaptureCommand.h"
#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "ipc/CommandMessaging.h"
#include "commands/ArchiveCommandSettings.h"

namespace kavrell {

CaptureCommandWrapper::CaptureCommandWrapper(const ToolVerbProfile& profile) : RepositoryCommandWrapper(profile) {}

const ToolOptionTable& CaptureCommandWrapper::argsDef() {
  static const ToolOptionTable table = {
      {'d', "deep", false, 'd', toolOption(&CaptureCommandWrapper::deepOption)},
      {'n', "nodedup", false, 'n', toolOption(&CaptureCommandWrapper::noDeDup)},
      {0, "nosnapshots", false, 0, toolOption(&CaptureCommandWrapper::noSnapshotsOption)},
      {'v', "verify", false, 'v', toolOption(&CaptureCommandWrapper::postVerifyOption)},
  };
  return table;
}

// The block sees the same interface whether the settings are applied in this process or sent to an
// engine.
void CaptureCommandWrapper::performOnCaptureCommand(const std::function<void(CaptureCommandSettings&)>& block) {
  performOnArchiveCommand([&block](ArchiveCommandSettings& settings) { block(settings); });
}

void CaptureCommandWrapper::parseNonOptionArgument(const std::string& argument) {
  // Made absolute here, where the path enters: the command may run with another working
  // directory than the tool's.
  std::error_code ignored;
  // On an error absolute() gives an empty path instead of throwing, and the argument is then used
  // as typed.
  const std::string absolute = std::filesystem::absolute(argument, ignored).string();
  const WBPathRef target = WBPath::pathWithPath(absolute.empty() ? argument : absolute)->hardenedReal();
  performOnCaptureCommand([&target](CaptureCommandSettings& command) { command.addTargetPath(target); });
  // Counted only after the hand-over, so a path whose sending throws is not included.
  ++itemCount_;
}

void CaptureCommandWrapper::setup() {
  // Tested before the base setup, so a line without paths ends before that work begins.
  if (itemCount_ == 0) toolFailure("No capture items were specified");
  RepositoryCommandWrapper::setup();
}

void CaptureCommandWrapper::deepOption() {
  performOnCaptureCommand([](CaptureCommandSettings& command) { command.setIgnoreHistory(true); });
}

void CaptureCommandWrapper::noDeDup() {
  performOnCaptureCommand([](CaptureCommandSettings& command) { command.setDeferDeDup(true); });
}

void CaptureCommandWrapper::noSnapshotsOption() {
  performOnCaptureCommand([](CaptureCommandSettings& command) { command.setDisableSnapshots(true); });
}

void CaptureCommandWrapper::postVerifyOption() {
  performOnCaptureCommand([](CaptureCommandSettings& command) { command.setPostVerify(true); });
}

}  // namespace kavrell
