/*
 * Turns the dump wrapper into the xref verb by fixing its subcommand and adding an option for the
 * table's file.
 */
#include "tool/XRefWrapper.h"

#include "commands/DumpCommand.h"

namespace kavrell {

XRefWrapper::XRefWrapper(const ToolVerbProfile& profile) : DumpCommandWrapper(profile) {}

const ToolOptionTable& XRefWrapper::argsDef() {
  static const ToolOptionTable table = {
      {'P', "xfile", true, 'P', toolOption(&XRefWrapper::xfileOption)},
      // Shadows the dump's output file, which would be made and left empty.
      {'o', "outfile", true, 'o', toolOption(&XRefWrapper::refuseOutfileOption)},
  };
  return table;
}

// The subcommand is set after the base has done its own initialisation.
void XRefWrapper::initCommandProcess() {
  DumpCommandWrapper::initCommandProcess();
  setSubcommand(DumpCommand::kXRefPackages);
}

void XRefWrapper::refuseOutfileOption(const std::string&) {
  invalidArgument(std::string("--outfile"), "xref writes its table to the file named by -P/--xfile <file>.klxref");
}

// The path is captured by reference, so the callback has to run before this method returns.
void XRefWrapper::xfileOption(const std::string& path) {
  performOnDumpCommand([&path](DumpCommand& command) { command.setXRefFile(path); });
}

}  // namespace kavrell
