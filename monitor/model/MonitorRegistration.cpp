/*
 * Gathers the engine, stack and action registrations into one call, made in that order.
 */
#include "monitor/model/MonitorRegistration.h"

#include "actions/ActionsRegistration.h"
#include "commands/EngineCommands.h"
#include "slicing/StackCommands.h"

namespace kavrell {

void registerMonitorClasses() {
  registerEngineCommands();
  registerStackCommands();
  registerActionClasses();
}

}  // namespace kavrell
