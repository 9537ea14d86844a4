#include "tool/ToolWrapperRegistration.h"

#include "tool/ArchiveVerbWrappers.h"
#include "tool/ListWrappers.h"

namespace kavrell {

// Each group of verb wrappers adds its registration call here.
void registerToolWrappers() {
  registerArchiveVerbWrappers();
  registerListWrappers();
}

}  // namespace kavrell
