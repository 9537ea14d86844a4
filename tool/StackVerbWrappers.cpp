/*
 * Puts the wrapper class for cascade into the registry under its class name.
 */
#include "tool/StackVerbWrappers.h"

#include "tool/CascadeCommandWrapper.h"
#include "tool/ToolWrapperRegistry.h"

namespace kavrell {

void registerStackVerbWrappers() {
  ToolWrapperRegistry::registerClass<CascadeCommandWrapper>("CascadeCommandWrapper");
}

}  // namespace kavrell
