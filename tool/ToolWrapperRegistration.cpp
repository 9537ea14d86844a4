#include "tool/ToolWrapperRegistration.h"

namespace kavrell {

// Each group of verb wrappers adds its registration call here.
void registerToolWrappers() {}

}  // namespace kavrell
