#include "tool/XRefWrapper.h"

#include "commands/DumpCommand.h"

namespace kavrell {

XRefWrapper::XRefWrapper(const ToolVerbProfile& profile) : DumpCommandWrapper(profile) {}

const ToolOptionTable& XRefWrapper::argsDef() {
  static const ToolOptionTable table = {
      {'P', "xfile", true, 'P', toolOption(&XRefWrapper::xfileOption)},
  };
  return table;
}

void XRefWrapper::initCommandProcess() {
  DumpCommandWrapper::initCommandProcess();
  setSubcommand(DumpCommand::kXRefPackages);
}

void XRefWrapper::xfileOption(const std::string& path) {
  performOnDumpCommand([&path](DumpCommand& command) { command.setXRefFile(path); });
}

}  // namespace kavrell
