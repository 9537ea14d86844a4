/*
 * Prepares a dump command that runs inside the tool's process. Option handlers write straight to
 * the command object through performOnDumpCommand, and setup then fills in what they left open
 * before the base setup runs.
 */
#include "tool/DumpCommandWrapper.h"

#include <unistd.h>

#include "commands/DumpCommand.h"
#include "foundation/KLException.h"
#include "ipc/HelperProcessEntry.h"

namespace kavrell {

DumpCommandWrapper::DumpCommandWrapper(const ToolVerbProfile& profile) : StackCommandWrapper(profile) {}

const ToolOptionTable& DumpCommandWrapper::argsDef() {
  static const ToolOptionTable table = {
      {'o', "outfile", true, 'o', toolOption(&DumpCommandWrapper::outOption)},
      {'e', "enumsets", false, 'e', toolOption(&DumpCommandWrapper::enumSetOption)},
  };
  return table;
}

void DumpCommandWrapper::initCommandProcess() {
  // Must precede the base call, which connects to the command.
  setToolRunsCommandInProcess(true);
  StackCommandWrapper::initCommandProcess();
}

void DumpCommandWrapper::performOnDumpCommand(const std::function<void(DumpCommand&)>& block) {
  performOnCommand([&block](CommandMessaging& command) {
    auto* dump = dynamic_cast<DumpCommand*>(&command);
    // A verb paired with another command is a programming error, not a user's mistake, hence Bug.
    if (!dump) throw KLException(KLException::Bug, "the verb's command is not the dump command");
    block(*dump);
  });
}

void DumpCommandWrapper::outOption(const std::string& path) {
  performOnDumpCommand([&path](DumpCommand& command) { command.setOutputFile(path); });
  hasOutput_ = true;
}

void DumpCommandWrapper::enumSetOption() {
  performOnDumpCommand([](DumpCommand& command) { command.setEnumerateSets(true); });
}

void DumpCommandWrapper::setup() {
  if (!hasOutput_) {
    // Only standard output can clash with the progress text, so --monitor alone is refused while
    // --monitor with --outfile passes.
    if (listener()->outputStatusToConsole()) invalidArgument(std::string("--monitor"), kMonitorConflict);
    performOnDumpCommand([](DumpCommand& command) { command.setOutputFileHandle(STDOUT_FILENO); });
  }
  // Mode 0, the plain dump, is not sent.
  if (subcommand_ != 0) {
    const int32_t mode = subcommand_;
    performOnDumpCommand([mode](DumpCommand& command) { command.setSubcommand(mode); });
  }
  StackCommandWrapper::setup();
}

}  // namespace kavrell
