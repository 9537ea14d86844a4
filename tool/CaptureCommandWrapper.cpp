#include "tool/CaptureCommandWrapper.h"

#include <filesystem>

#include "commands/CaptureCommand.h"
#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "ipc/CommandMessaging.h"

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

void CaptureCommandWrapper::performOnCaptureCommand(const std::function<void(CaptureCommand&)>& block) {
  performOnCommand([&block](CommandMessaging& command) {
    auto* capture = dynamic_cast<CaptureCommand*>(&command);
    if (!capture) throw KLException(KLException::Bug, "the capture verb runs another command");
    block(*capture);
  });
}

void CaptureCommandWrapper::parseNonOptionArgument(const std::string& argument) {
  // Made absolute here, where the path enters: the command may run with another working
  // directory than the tool's.
  std::error_code ignored;
  const std::string absolute = std::filesystem::absolute(argument, ignored).string();
  const WBPathRef target = WBPath::pathWithPath(absolute.empty() ? argument : absolute)->hardenedReal();
  performOnCaptureCommand([&target](CaptureCommand& command) { command.addTargetPath(target); });
  ++itemCount_;
}

void CaptureCommandWrapper::setup() {
  if (itemCount_ == 0) toolFailure("No capture items were specified");
  RepositoryCommandWrapper::setup();
}

void CaptureCommandWrapper::deepOption() {
  performOnCaptureCommand([](CaptureCommand& command) { command.setIgnoreHistory(true); });
}

void CaptureCommandWrapper::noDeDup() {
  performOnCaptureCommand([](CaptureCommand& command) { command.setDeferDeDup(true); });
}

void CaptureCommandWrapper::noSnapshotsOption() {
  performOnCaptureCommand([](CaptureCommand& command) { command.setDisableSnapshots(true); });
}

void CaptureCommandWrapper::postVerifyOption() {
  performOnCaptureCommand([](CaptureCommand& command) { command.setPostVerify(true); });
}

}  // namespace kavrell
