#include "desktop/app/model/ClientModelRegistration.h"

#include "actions/ActionsRegistration.h"
#include "commands/EngineCommands.h"
#include "slicing/StackCommands.h"

namespace kavrell {

void registerClientModelClasses() {
  // The engine's own set: the layer catalog comes with the command table.
  registerEngineCommands();
  registerStackCommands();
  registerActionClasses();
}

}  // namespace kavrell
