/*
 * Installs the stack model's support and then enters the stack commands in the command table, all
 * under one once_flag, so that repeated or concurrent calls register nothing twice.
 */
#include "slicing/StackCommands.h"

#include <mutex>

#include "slicing/CascadeCommand.h"
#include "slicing/DeleteSliceCommand.h"
#include "slicing/StackModelSupport.h"
#include "slicing/StackUtilityCommand.h"
#include "slicing/VerifyStackCommand.h"

namespace kavrell {

void registerStackCommands() {
  static std::once_flag once;
  std::call_once(once, [] {
    installStackModelSupport();
    StackUtilityCommand::registerInCommandTable();
    CascadeCommand::registerInCommandTable();
    VerifyStackCommand::registerInCommandTable();
    DeleteSliceCommand::registerInCommandTable();
  });
}

}  // namespace kavrell
