#include "tool/ToolWrapperRegistration.h"

#include "tool/ArchiveVerbWrappers.h"

namespace kavrell {

// Each group of verb wrappers adds its registration call here.
void registerToolWrappers() {
  registerArchiveVerbWrappers();
}

}  // namespace kavrell
