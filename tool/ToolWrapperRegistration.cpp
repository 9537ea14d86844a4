#include "tool/ToolWrapperRegistration.h"

#include "tool/ListWrappers.h"

namespace kavrell {

// Each group of verb wrappers adds its registration call here.
void registerToolWrappers() {
  registerListWrappers();
}

}  // namespace kavrell
